#include "protocol/output.hpp"

#include "platform/descriptor_wait.hpp"
#include "platform/gathered_io.hpp"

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
    } else if (n < 0 && (errno == EINTR || (wouldBlock(errno) && waitUntilWritable(fd)))) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool writeAllParts(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> pieces;
  pieces.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) pieces.push_back(iovec{const_cast<char*>(part.data()), part.size()});
  }
  iovec* next = pieces.data();
  std::size_t count = pieces.size();
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, static_cast<int>(std::min<std::size_t>(count, kMaxPiecesPerWrite)));
    if (n < 0) {
      if (errno == EINTR || (wouldBlock(errno) && waitUntilWritable(fd))) continue;
      return false;
    }
    skipWritten(next, count, static_cast<std::size_t>(n));
  }
  return true;
}

void FileDescriptorOutput::writeLineParts(std::span<const std::string_view> parts) {
  // The parts and the newline go out in one gathered write when the pipe takes them whole (up
  // to the system's limit on pieces per call); a partial write resumes where it stopped.
  std::vector<std::string_view> all(parts.begin(), parts.end());
  all.push_back("\n");
  std::size_t total = 0;
  for (std::string_view part : all) total += part.size();
  if (total >= kLargeLine) growPipeOnce(outputFd_);
  writeAllParts(outputFd_, all);
}

void MessageOutput::writeLineProducing(std::string_view head, const std::function<void(FlushingText&)>& body,
                                       std::string_view tail, std::size_t bodySizeHint) {
  std::string text;
  text.reserve(bodySizeHint);
  FlushingText out(TextChunks::kChunkBytes, [&text](std::string_view piece) { text.append(piece); });
  body(out);
  out.finish();
  writeLine({head, text, tail});
}

void FileDescriptorOutput::writeLineProducing(std::string_view head, const std::function<void(FlushingText&)>& body,
                                              std::string_view tail, std::size_t bodySizeHint) {
  // The body goes out a buffer at a time while the rest is being made, so making it overlaps
  // with the host reading it. The head leaves with the first buffer, the tail and the newline
  // with the last, so that a short line is one write and wakes the host once.
  bool headWritten = false;
  bool failed = false;
  std::size_t lineBytes = head.size();
  FlushingText out(std::min(bodySizeHint, TextChunks::kChunkBytes),
                   [&](std::string_view piece) {
                     if (failed) return;
                     lineBytes += piece.size();
                     if (lineBytes >= kLargeLine) growPipeOnce(outputFd_);
                     const std::string_view parts[2] = {headWritten ? std::string_view() : head, piece};
                     failed = !writeAllParts(outputFd_, parts);
                     headWritten = true;
                   });
  body(out);
  if (failed) return;
  lineBytes += out.pending().size() + tail.size() + 1;
  if (lineBytes >= kLargeLine) growPipeOnce(outputFd_);
  const std::string_view parts[4] = {headWritten ? std::string_view() : head, out.pending(), tail, "\n"};
  writeAllParts(outputFd_, parts);
  out.discardPending();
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

void writeOutOfMemoryFailure(MessageOutput& output) {
  output.writeDiagnostic("revozo-mcp: could not encode JSON: not enough memory\n");
}

}  // namespace revozo
