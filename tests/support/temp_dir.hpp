// A private folder under /tmp for a test's files and socket paths, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace revozo::testing {

// The name is short, so that socket paths inside it stay far below the 104-byte limit.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/rvztXXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace revozo::testing
