// Everything the server sends leaves through here: JSON-RPC reply envelopes written one per
// line on standard output, and the two diagnostic lines on standard error. Called only on
// the message queue, so lines never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/text_chunks.hpp"

namespace revozo {

// Where reply lines and diagnostic lines go. A write that fails is ignored.
class MessageOutput {
 public:
  virtual ~MessageOutput() = default;
  // `parts`, one after another, are one whole reply without its newline; the implementation
  // adds the newline and puts the line on the wire before returning.
  virtual void writeLineParts(std::span<const std::string_view> parts) = 0;
  void writeLine(std::string_view line) { writeLineParts(std::span<const std::string_view>(&line, 1)); }
  void writeLine(std::initializer_list<std::string_view> parts) {
    writeLineParts(std::span<const std::string_view>(parts.begin(), parts.size()));
  }
  // One whole reply made of `head`, what `body` appends to the text it is given, and `tail`.
  // The implementation may put the first part on the wire while the body is still being made;
  // nothing else is written in between. `bodySizeHint` is roughly how long the body will be.
  virtual void writeLineProducing(std::string_view head, const std::function<void(FlushingText&)>& body,
                                  std::string_view tail, std::size_t bodySizeHint);
  // `line` is one diagnostic line, newline included.
  virtual void writeDiagnostic(std::string_view line) = 0;
};

// Writes to file descriptors (standard output and standard error in the product).
class FileDescriptorOutput final : public MessageOutput {
 public:
  FileDescriptorOutput(int outputFd, int diagnosticFd) : outputFd_(outputFd), diagnosticFd_(diagnosticFd) {}
  void writeLineParts(std::span<const std::string_view> parts) override;
  void writeLineProducing(std::string_view head, const std::function<void(FlushingText&)>& body,
                          std::string_view tail, std::size_t bodySizeHint) override;
  void writeDiagnostic(std::string_view line) override;

 private:
  int outputFd_;
  int diagnosticFd_;
};

// Writes `bytes` whole to `fd`, resuming after partial writes and EINTR, and waiting for room
// when the descriptor is in non-blocking mode. Returns false on any other failure.
bool writeAll(int fd, std::string_view bytes);
// The same for pieces written one after another, in as few gathered writes as possible.
bool writeAllParts(int fd, std::span<const std::string_view> parts);

// A request's "id": absent when the message had no "id" member; JSON null counts as present.
using MessageId = std::optional<json::value>;

json::object makeResultResponse(const MessageId& id, json::value result);
json::object makeErrorResponse(const MessageId& id, std::int64_t code, std::string_view message);

// Serialises `object` compactly and writes it as one line; when it cannot be serialised,
// writes only the diagnostic "revozo-mcp: could not encode JSON: ...".
void writeMessage(MessageOutput& output, const json::object& object);

// The diagnostic written in place of a reply that could not be serialised.
void writeEncodingFailure(MessageOutput& output, const JsonError& error);
// The same for a reply that could not be built for lack of memory; it allocates nothing.
void writeOutOfMemoryFailure(MessageOutput& output);

}  // namespace revozo
