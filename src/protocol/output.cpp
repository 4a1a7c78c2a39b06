#include "protocol/output.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace revozo {

namespace {

// ---- Platform difference, kept here ----
// A reply of several megabytes crosses a 64 KiB pipe in hundreds of hand-overs between us and
// the host. Where the system lets a pipe grow, a larger one cuts that to a few; the size is
// asked for once, at the first large reply, and a refusal changes nothing.
constexpr std::size_t kLargeLine = 64 * 1024;
void growPipeOnce(int fd) {
#if defined(F_SETPIPE_SZ)
  static const bool grown [[maybe_unused]] = ::fcntl(fd, F_SETPIPE_SZ, 1 << 20) >= 0;
#else
  (void)fd;
#endif
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void FileDescriptorOutput::writeLine(std::string_view line) {
  if (line.size() >= kLargeLine) growPipeOnce(outputFd_);
  // The line and its newline go out in one system call when the pipe takes them whole.
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  ssize_t n;
  do {
    n = ::writev(outputFd_, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return;
  const std::size_t written = static_cast<std::size_t>(n);
  if (written < line.size()) {
    if (writeAll(outputFd_, line.substr(written))) writeAll(outputFd_, "\n");
  } else if (written == line.size()) {
    writeAll(outputFd_, "\n");
  }
}

void FileDescriptorOutput::writeDiagnostic(std::string_view line) { writeAll(diagnosticFd_, line); }

namespace {

json::object makeEnvelope(const MessageId& id) {
  json::object envelope;
  envelope.reserve(3);
  envelope.emplace("jsonrpc", "2.0");
  envelope.emplace("id", id ? *id : json::value(nullptr));
  return envelope;
}

}  // namespace

json::object makeResultResponse(const MessageId& id, json::value result) {
  json::object envelope = makeEnvelope(id);
  envelope.emplace("result", std::move(result));
  return envelope;
}

json::object makeErrorResponse(const MessageId& id, std::int64_t code, std::string_view message) {
  json::object error;
  error.emplace("code", code);
  error.emplace("message", json::string_view(message.data(), message.size()));
  json::object envelope = makeEnvelope(id);
  envelope.emplace("error", std::move(error));
  return envelope;
}

void writeMessage(MessageOutput& output, const json::object& object) {
  std::string line;
  JsonError error;
  if (!appendCompactJson(object, line, &error)) {
    writeEncodingFailure(output, error);
    return;
  }
  output.writeLine(line);
}

void writeEncodingFailure(MessageOutput& output, const JsonError& error) {
  output.writeDiagnostic("revozo-mcp: could not encode JSON: " + error.description + "\n");
}

}  // namespace revozo
