#include "protocol/output.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>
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

// Pieces one gathered write may take.
#if defined(IOV_MAX)
constexpr std::size_t kMaxPiecesPerWrite = IOV_MAX;
#else
constexpr std::size_t kMaxPiecesPerWrite = 1024;
#endif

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

void FileDescriptorOutput::writeLineParts(std::span<const std::string_view> parts) {
  // The parts and the newline go out in one gathered write when the pipe takes them whole (up
  // to the system's limit on pieces per call); a partial write resumes where it stopped.
  std::vector<iovec> pieces;
  pieces.reserve(parts.size() + 1);
  std::size_t total = 1;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    pieces.push_back(iovec{const_cast<char*>(part.data()), part.size()});
    total += part.size();
  }
  pieces.push_back(iovec{const_cast<char*>("\n"), 1});
  if (total >= kLargeLine) growPipeOnce(outputFd_);

  iovec* next = pieces.data();
  std::size_t count = pieces.size();
  while (count > 0) {
    const ssize_t n = ::writev(outputFd_, next, static_cast<int>(std::min<std::size_t>(count, kMaxPiecesPerWrite)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::size_t written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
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
