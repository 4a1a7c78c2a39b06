// Input as the reader takes it from standard input: through a pipe, whose other end is written
// while readInputLines reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "main/input_reader.hpp"
#include "platform/descriptor_io.hpp"

namespace revozo::testing {

// readInputLines over `input`, on the calling thread, with the callbacks given; returns once
// the reader has ended. As much of the input as the pipe holds is in it before the reader
// begins; a writer thread is started only for what does not fit.
inline void readInputFrom(std::string_view input, const std::function<void(json::object)>& onMessage,
                          const std::function<void()>& onEnd, MessageOutput& diagnostics,
                          const std::function<void()>& makeRoom = {}) {
  int fds[2];
  if (::pipe(fds) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    throw std::runtime_error("readInputFrom: no pipe");
  }
  std::string_view rest = input;
  for (ssize_t n; !rest.empty() && (n = ::write(fds[1], rest.data(), rest.size())) > 0;) {
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::thread writer;
  if (rest.empty()) {
    ::close(fds[1]);
  } else {
    writer = std::thread([rest, end = fds[1]] {
      writeFully(end, rest);
      ::close(end);
    });
  }
  readInputLines(fds[0], onMessage, onEnd, diagnostics, makeRoom);
  if (writer.joinable()) writer.join();
  ::close(fds[0]);
}

}  // namespace revozo::testing
