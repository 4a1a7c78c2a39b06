// Everything the server sends leaves through here: JSON-RPC reply envelopes written one per line
// on standard output, and diagnostic lines on standard error. Reply lines are written on the
// message queue only, so they never interleave. Diagnostic lines come from the message queue and
// from the input reader, which writes its own for the lines it drops; each leaves in one write,
// so they never interleave either.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/block_text.hpp"
#include "platform/json.hpp"

namespace revozo {

// Writes the text of one line into the BlockText it is given, without the newline.
using WriteText = std::function<void(BlockText& text)>;

// Where reply lines and diagnostic lines go. A write that fails is ignored.
class MessageOutput {
 public:
  virtual ~MessageOutput() = default;
  // One whole reply line: what `writeText` writes, then the newline. The line may start
  // leaving while it is still being written; nothing else is written in between, and the whole
  // line is on its way before this returns. `writeText` must not fail part way: whatever may
  // fail (an allocation above all) is done before the line is begun.
  virtual void writeLine(const WriteText& writeText) = 0;
  // `line` is one diagnostic line, newline included.
  virtual void writeDiagnostic(std::string_view line) = 0;
};

// Writes to file descriptors (standard output and standard error in the product).
class FileDescriptorOutput final : public MessageOutput {
 public:
  FileDescriptorOutput(int outputFd, int diagnosticFd);
  void writeLine(const WriteText& writeText) override;
  void writeDiagnostic(std::string_view line) override;

 private:
  int outputFd_;
  int diagnosticFd_;
  // One block of a line, made once, at start-up: writing a line allocates nothing.
  std::unique_ptr<char[]> buffer_;
  bool pipeGrown_ = false;
};

// A request's "id": absent when the message had no "id" member; JSON null counts as present.
using MessageId = std::optional<json::value>;

// {"jsonrpc":"2.0","id":ID,"result":RESULT} as one line, RESULT being the compact JSON text
// that `writeResult` writes (or `result` itself). A request without an id gets a null "id". An
// id that cannot be written gives only the diagnostic "revozo-mcp: could not encode JSON: ...".
// Neither these nor the diagnostics allocate.
void writeResultResponse(MessageOutput& output, const MessageId& id, const WriteText& writeResult);
void writeResultResponse(MessageOutput& output, const MessageId& id, std::string_view result);

// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE}} as one line, ID as above;
// with "data":DATA after the message when `data` (compact JSON text) is not empty.
void writeErrorResponse(MessageOutput& output, const MessageId& id, std::int64_t code, std::string_view message,
                        std::string_view data = {});

// The diagnostic written in place of a reply that could not be built for lack of memory,
// "revozo-mcp: could not encode JSON: not enough memory"; it allocates nothing.
void writeOutOfMemoryFailure(MessageOutput& output);

}  // namespace revozo
