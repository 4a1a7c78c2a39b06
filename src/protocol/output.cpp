// Reply lines and diagnostics: the JSON-RPC envelopes, written whole, one per line.
#include "protocol/output.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "platform/descriptor_io.hpp"

namespace revozo {

namespace {

// A line leaves in blocks of at most this size: a short line is one write, which wakes the host
// once, and a reply of several megabytes needs no more memory than this.
constexpr std::size_t kBlockBytes = 1 << 20;

// ---- Platform difference, kept here ----
// A reply of several megabytes crosses a 64 KiB pipe in hundreds of hand-overs between us and
// the host. Where the system lets a pipe grow, a larger one cuts that to a few; it is asked for
// once, at the first block that fills the buffer (or a larger one handed through whole), and a
// refusal changes nothing.
void growPipe(int fd) {
#if defined(F_SETPIPE_SZ)
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

// A block handed over whole (a text made in advance) can be many times larger than the pipe. In
// one write, we would wait in the kernel and be woken for every read the host makes: thousands of
// times for a reply of several megabytes read a few kilobytes at a time. Where the pipe's size and
// what it holds unread can be asked for, such a block goes in pieces the pipe has room for, and
// in between we sleep for about as long as the host took to read half a pipe before, waking once
// for each half pipe instead. A host that reads nothing while we sleep is waited for in the write.
bool writeLargeBlock(int fd, std::string_view block) {
#if defined(F_GETPIPE_SZ) && defined(FIONREAD)
  using namespace std::chrono;
  const int pipeBytes = ::fcntl(fd, F_GETPIPE_SZ);
  if (pipeBytes <= 0) return writeFully(fd, block);  // not a pipe
  const std::size_t capacity = static_cast<std::size_t>(pipeBytes);
  constexpr std::size_t kPage = 4096;  // what the host has read in part still fills a page of the pipe
  microseconds halfPipeTime{100};      // a first guess; then what the host took last time
  while (!block.empty()) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return writeFully(fd, block);
    const std::size_t held = static_cast<std::size_t>(queued) + kPage;
    const std::size_t room = capacity > held ? capacity - held : 0;
    if (room >= capacity / 2 || room >= block.size()) {
      const std::size_t n = std::min(room, block.size());
      if (!writeFully(fd, block.substr(0, n))) return false;
      block.remove_prefix(n);
      continue;
    }
    const auto asleep = steady_clock::now();
    std::this_thread::sleep_for(halfPipeTime);
    int left = 0;
    if (::ioctl(fd, FIONREAD, &left) != 0 || left >= queued) return writeFully(fd, block);
    const auto took = duration_cast<microseconds>(steady_clock::now() - asleep);
    const auto estimate = took * static_cast<long>(capacity / 2) / (queued - left);
    halfPipeTime = std::clamp(estimate, microseconds{20}, microseconds{10000});
  }
  return true;
#else
  return writeFully(fd, block);
#endif
}

const json::value& idOrNull(const MessageId& id) {
  static const json::value kNullId;
  return id ? *id : kNullId;
}

// Whether the id can go into a line; when it cannot, its diagnostic is written instead.
bool idCanBeWritten(MessageOutput& output, const json::value& id) {
  JsonError error;
  if (jsonCanBeWritten(id, &error)) return true;
  writeEncodingFailure(output, error);
  return false;
}

void appendEnvelopeHead(BlockText& line, const json::value& id, std::string_view member) {
  line.append(R"({"jsonrpc":"2.0","id":)");
  appendCompactJson(id, line);
  line.append(member);
}

}  // namespace

// Not zeroed: only what is written is read, and its pages stay untouched until then.
FileDescriptorOutput::FileDescriptorOutput(int outputFd, int diagnosticFd)
    : outputFd_(outputFd), diagnosticFd_(diagnosticFd), buffer_(new char[kBlockBytes]) {}

void FileDescriptorOutput::writeLine(const WriteText& writeText) {
  bool failed = false;
  BlockText text(buffer_.get(), kBlockBytes, [this, &failed](std::string_view block) {
    if (failed) return;
    if (block.size() >= kBlockBytes && !pipeGrown_) {
      pipeGrown_ = true;
      growPipe(outputFd_);
    }
    // A host that has gone away costs the rest of this line, nothing more.
    failed = block.size() > kBlockBytes ? !writeLargeBlock(outputFd_, block) : !writeFully(outputFd_, block);
  });
  writeText(text);
  text.push_back('\n');
  text.finish();
}

void FileDescriptorOutput::writeDiagnostic(std::string_view line) { writeFully(diagnosticFd_, line); }

void writeEncodingFailure(MessageOutput& output, const JsonError& error) {
  if (error.code == kJsonOutOfMemory) {
    writeOutOfMemoryFailure(output);
    return;
  }
  output.writeDiagnostic("revozo-mcp: could not encode JSON: " + error.description + "\n");
}

void writeOutOfMemoryFailure(MessageOutput& output) {
  output.writeDiagnostic("revozo-mcp: could not encode JSON: not enough memory\n");
}

void writeOutOfMemoryFailure(MessageOutput& output, const MessageId& id) {
  if (!id || jsonCanBeWritten(*id, nullptr)) writeOutOfMemoryFailure(output);
}

// The lines are written straight from their parts: a reply, even an error for lack of memory,
// needs no memory of its own. The line's writer captures one reference, which a WriteText holds
// without allocating.
void writeResultResponse(MessageOutput& output, const MessageId& id, const WriteText& writeResult) {
  struct Parts {
    const json::value& id;
    const WriteText& writeResult;
  } parts{idOrNull(id), writeResult};
  if (!idCanBeWritten(output, parts.id)) return;
  output.writeLine([&parts](BlockText& line) {
    appendEnvelopeHead(line, parts.id, R"(,"result":)");
    parts.writeResult(line);
    line.push_back('}');
  });
}

void writeResultResponse(MessageOutput& output, const MessageId& id, std::string_view result) {
  writeResultResponse(output, id, [&result](BlockText& line) { line.append(result); });
}

void writeErrorResponse(MessageOutput& output, const MessageId& id, std::int64_t code, std::string_view message,
                        std::string_view data) {
  struct Parts {
    const json::value& id;
    std::int64_t code;
    std::string_view message;
    std::string_view data;
  } parts{idOrNull(id), code, message, data};
  if (!idCanBeWritten(output, parts.id)) return;
  output.writeLine([&parts](BlockText& line) {
    appendEnvelopeHead(line, parts.id, R"(,"error":{"code":)");
    char digits[24];
    line.append(digits, std::to_chars(digits, digits + sizeof digits, parts.code).ptr);
    line.append(R"(,"message":")");
    appendEscapedJsonString(parts.message, line);
    line.push_back('"');
    if (!parts.data.empty()) {
      line.append(R"(,"data":)");
      line.append(parts.data);
    }
    line.append("}}");
  });
}

}  // namespace revozo
