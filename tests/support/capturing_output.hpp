// A MessageOutput that keeps every line, for tests that drive the server's parts in-process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "protocol/output.hpp"

namespace revozo::testing {

class CapturingOutput final : public MessageOutput {
 public:
  // Written through a small buffer, so that a line of any length crosses several blocks.
  void writeLine(const WriteText& writeText) override {
    std::string line;
    char buffer[64];
    BlockText text(buffer, sizeof buffer, [&line](std::string_view block) { line.append(block); });
    writeText(text);
    text.finish();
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
