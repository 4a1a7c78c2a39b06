// Reply lines and diagnostics: the JSON-RPC envelopes, written whole, one per line.
#include "protocol/output.hpp"

#include <string>
#include <fcntl.h>

#include "platform/descriptor_io.hpp"

namespace revozo {

namespace {

// A line leaves in blocks of at most this size: a short line is one write, which wakes the host
// once, and a reply of several megabytes needs no more memory than this.
constexpr std::size_t kBlockBytes = 1 << 20;

// ---- Platform difference, kept here ----
// A reply of several megabytes crosses a 64 KiB pipe in hundreds of hand-overs between us and
// the host. Where the system lets a pipe grow, a larger one cuts that to a few; it is asked for
// once, at the first block that fills the buffer, and a refusal changes nothing.
void growPipe(int fd) {
#if defined(F_SETPIPE_SZ)
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

// The envelope up to the member that follows the id; false when the id cannot be written.
bool envelopeHead(MessageOutput& output, const MessageId& id, std::string_view member, std::string& head) {
  static const json::value kNullId;
  head = R"({"jsonrpc":"2.0","id":)";
  JsonError error;
  if (!appendCompactJson(id ? *id : kNullId, head, &error)) {
    writeEncodingFailure(output, error);
    return false;
  }
  head.append(member);
  return true;
}

}  // namespace

// Not zeroed: only what is written is read, and its pages stay untouched until then.
FileDescriptorOutput::FileDescriptorOutput(int outputFd, int diagnosticFd)
    : outputFd_(outputFd), diagnosticFd_(diagnosticFd), buffer_(new char[kBlockBytes]) {}

void FileDescriptorOutput::writeLine(const WriteText& writeText) {
  bool failed = false;
  BlockText text(buffer_.get(), kBlockBytes, [this, &failed](std::string_view block) {
    if (failed) return;
    if (block.size() == kBlockBytes && !pipeGrown_) {
      pipeGrown_ = true;
      growPipe(outputFd_);
    }
    // A host that has gone away costs the rest of this line, nothing more.
    failed = !writeFully(outputFd_, block);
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

void writeResultResponse(MessageOutput& output, const MessageId& id, const WriteText& writeResult) {
  std::string head;
  if (!envelopeHead(output, id, R"(,"result":)", head)) return;
  output.writeLine([&](BlockText& line) {
    line.append(head);
    writeResult(line);
    line.push_back('}');
  });
}

void writeResultResponse(MessageOutput& output, const MessageId& id, std::string_view result) {
  writeResultResponse(output, id, [result](BlockText& line) { line.append(result); });
}

void writeErrorResponse(MessageOutput& output, const MessageId& id, std::int64_t code, std::string_view message,
                        std::string_view data) {
  std::string head;
  if (!envelopeHead(output, id, R"(,"error":{"code":)", head)) return;
  head.append(std::to_string(code));
  head.append(R"(,"message":")");
  appendEscapedJsonString(message, head);
  head.push_back('"');
  if (!data.empty()) {
    head.append(R"(,"data":)");
    head.append(data);
  }
  head.append("}}");
  output.writeLine([&head](BlockText& line) { line.append(head); });
}

}  // namespace revozo
