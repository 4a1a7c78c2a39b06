// A MessageOutput that keeps every line, for tests that drive the server's parts in-process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "protocol/output.hpp"

namespace revozo::testing {

class CapturingOutput final : public MessageOutput {
 public:
  void writeLineParts(std::span<const std::string_view> parts) override {
    std::string line;
    for (std::string_view part : parts) line.append(part);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void writeDiagnostic(std::string_view line) override {
    std::lock_guard lock(mutex_);
    diagnostics_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> diagnostics() const {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> diagnostics_;
};

}  // namespace revozo::testing
