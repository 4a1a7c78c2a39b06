// Reply lines and diagnostics: the JSON-RPC envelopes, written whole, one per line.
#include "protocol/output.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <fcntl.h>

#include "platform/descriptor_io.hpp"
#include "platform/json_writer.hpp"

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

const json::value& idOrNull(const MessageId& id) {
  static const json::value kNullId;
  return id ? *id : kNullId;
}

// "revozo-mcp: could not encode JSON: " and one of the writer's short descriptions, as one
// diagnostic, made on the stack: it needs no memory.
void writeEncodingFailure(MessageOutput& output, std::string_view description) {
  constexpr std::string_view kPrefix = "revozo-mcp: could not encode JSON: ";
  std::array<char, 128> line;
  const std::size_t length = std::min(description.size(), line.size() - kPrefix.size() - 1);
  char* end = std::copy(kPrefix.begin(), kPrefix.end(), line.data());
  end = std::copy_n(description.data(), length, end);
  *end++ = '\n';
  output.writeDiagnostic(std::string_view(line.data(), static_cast<std::size_t>(end - line.data())));
}

// Whether the id can go into a line; when it cannot (a number in it is not finite, the writer's
// one refusal), its diagnostic is written instead.
bool idCanBeWritten(MessageOutput& output, const json::value& id) {
  if (jsonCanBeWritten(id, nullptr)) return true;
  writeEncodingFailure(output, kNonFiniteNumberText);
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
    // Written as the host makes room, waking when it does. A host that has gone away costs the
    // rest of this line, nothing more.
    failed = !writeFully(outputFd_, block);
  });
  writeText(text);
  text.push_back('\n');
  text.finish();
}

void FileDescriptorOutput::writeDiagnostic(std::string_view line) { writeFully(diagnosticFd_, line); }

void writeOutOfMemoryFailure(MessageOutput& output) { writeEncodingFailure(output, "not enough memory"); }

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
