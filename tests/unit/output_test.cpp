// Reply lines written as several pieces: they arrive whole, in order, with one newline, even
// when signals cut the writes short and there are more pieces than one gathered write may take.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "protocol/output.hpp"

namespace revozo {
namespace {

void ignoreSignal(int) {}

// Writes the line from a thread that is sent signals throughout (a handler without restart), so
// that a write blocked on the full pipe returns after only part of it.
std::string writeThroughPipe(const std::function<void(MessageOutput&)>& write) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &action, &previous);

  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    FileDescriptorOutput output(ends[1], STDERR_FILENO);
    write(output);
    written = true;
    ::close(ends[1]);
  });
  const pthread_t writerThread = writer.native_handle();
  std::string received;
  char buffer[4096];  // small reads keep the pipe full, so the writer waits often
  for (;;) {
    if (!written) ::pthread_kill(writerThread, SIGUSR1);
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(ends[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  return received;
}

TEST(FileDescriptorOutput, WritesEveryPieceOfALineInOrder) {
  std::vector<std::string> storage;
  for (int i = 0; i < 3000; ++i) storage.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 3000), 'a' + i % 26));
  std::vector<std::string_view> parts;
  std::string expected;
  for (std::size_t i = 0; i < storage.size(); ++i) {
    parts.push_back(storage[i]);
    expected += storage[i];
    if (i % 7 == 0) parts.push_back("");  // empty pieces change nothing
  }
  auto writeParts = [](std::vector<std::string_view> pieces) {
    return writeThroughPipe([pieces](MessageOutput& output) { output.writeLineParts(pieces); });
  };
  EXPECT_EQ(writeParts(parts), expected + "\n");
  EXPECT_EQ(writeParts({"{}"}), "{}\n");
  EXPECT_EQ(writeParts({}), "\n");
}

// A line whose middle is made while it goes out: head, body and tail arrive in order, whether
// the body fills many buffers, part of one, or none.
TEST(FileDescriptorOutput, WritesALineWhileItsBodyIsMade) {
  for (std::size_t bodyBytes : {std::size_t{0}, std::size_t{10}, 5 * TextChunks::kChunkBytes + 123}) {
    SCOPED_TRACE(bodyBytes);
    std::string body;
    for (std::size_t i = 0; body.size() < bodyBytes; ++i) body += std::to_string(i) + ",";
    body.resize(bodyBytes);
    const std::string received = writeThroughPipe([&](MessageOutput& output) {
      output.writeLineProducing(
          "{head:",
          [&](FlushingText& text) {
            for (std::size_t at = 0; at < body.size(); at += 1000) text.append(std::string_view(body).substr(at, 1000));
          },
          ":tail}", 64);
    });
    EXPECT_TRUE(received == "{head:" + body + ":tail}\n") << received.size();
  }
}

}  // namespace
}  // namespace revozo
