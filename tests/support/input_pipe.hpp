// Input as the reader takes it from standard input: written into a pipe by a thread of its own
// while readInputLines reads the other end.
#pragma once

#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "main/input_reader.hpp"
#include "platform/descriptor_io.hpp"

namespace revozo::testing {

// readInputLines over `input`, on the calling thread, with the callbacks given; returns once
// the reader has ended.
inline void readInputFrom(std::string_view input, const std::function<void(json::object)>& onMessage,
                          const std::function<void()>& onEnd, MessageOutput& diagnostics,
                          const std::function<void()>& makeRoom = {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("readInputFrom: pipe failed");
  std::thread writer([&] {
    writeFully(fds[1], input);
    ::close(fds[1]);
  });
  readInputLines(fds[0], onMessage, onEnd, diagnostics, makeRoom);
  writer.join();
  ::close(fds[0]);
}

}  // namespace revozo::testing
