// The input reader: lines from standard input become messages, or one diagnostic each.
#include "main/input_reader.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <poll.h>
#include <unistd.h>

#include "platform/descriptor_io.hpp"
#include "platform/out_of_memory.hpp"

namespace revozo {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kNotAnObject = "JSON text is not an object (batches are not accepted).";

// A line that cannot be held, read or handed on for lack of memory is an unparsable line. Its
// diagnostic is written whole, without allocating.
void diagnoseOutOfMemory(MessageOutput& diagnostics) {
  diagnostics.writeDiagnostic("revozo-mcp: invalid JSON-RPC request: not enough memory\n");
}

// The message the line holds, or none after its one diagnostic.
std::optional<json::object> parseInputLine(std::string_view line, MessageOutput& diagnostics,
                                           const std::function<bool()>& makeRoom) {
  if (makeRoom && !makeRoom()) {
    diagnoseOutOfMemory(diagnostics);
    return std::nullopt;
  }
  // The text ends at the first NUL byte.
  if (const void* nul = std::memchr(line.data(), '\0', line.size())) {
    line = line.substr(0, static_cast<const char*>(nul) - line.data());
  }
  JsonError error;
  std::optional<json::value> value = parseJsonContainer(line, &error);
  const char* description = nullptr;
  if (!value) {
    description = error.description.c_str();
  } else if (!value->is_object()) {
    description = kNotAnObject;
  } else {
    return std::move(value->get_object());
  }
  if (!withinMemory([&] {
        diagnostics.writeDiagnostic(std::string("revozo-mcp: invalid JSON-RPC request: ") + description + "\n");
      })) {
    diagnoseOutOfMemory(diagnostics);
  }
  return std::nullopt;
}

void handOn(std::optional<json::object> message, const std::function<void(json::object)>& onMessage,
            MessageOutput& diagnostics) {
  if (message && !withinMemory([&] { onMessage(std::move(*message)); })) diagnoseOutOfMemory(diagnostics);
}

// A line read in several pieces. Its buffer is emptied, and given back when large, before the
// message is handed on: the message may be handled, and its reply built, right away on this
// thread, and the line's bytes are no longer needed then.
void handleHeldLine(std::string& line, const std::function<void(json::object)>& onMessage,
                    MessageOutput& diagnostics, const std::function<bool()>& makeRoom) {
  std::optional<json::object> message = parseInputLine(line, diagnostics, makeRoom);
  line.clear();
  // Swapped with an empty string rather than assigned one, which would keep the buffer.
  if (line.capacity() > kReadChunk) std::string().swap(line);
  handOn(std::move(message), onMessage, diagnostics);
}

}  // namespace

void handleInputLine(std::string_view line, const std::function<void(json::object)>& onMessage,
                     MessageOutput& diagnostics, const std::function<bool()>& makeRoom) {
  handOn(parseInputLine(line, diagnostics, makeRoom), onMessage, diagnostics);
}

void readInputLines(int fd, const std::function<void(json::object)>& onMessage,
                    const std::function<void()>& onEnd, MessageOutput& diagnostics,
                    const std::function<bool()>& makeRoom) {
  std::string line;  // bytes of the line being read; reused for every line
  bool skippingLine = false;  // the line being read could not be held: its rest is dropped
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Non-blocking input with nothing in it yet is not the end of input.
    if (n < 0 && wouldBlock(errno) && waitUntilReady(fd, POLLIN)) continue;
    if (n <= 0) break;  // end of input; a read error ends input the same way
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      const std::string_view piece = data.substr(0, newline == std::string_view::npos ? newline : newline + 1);
      data.remove_prefix(piece.size());
      if (!skippingLine && (!line.empty() || newline == std::string_view::npos) &&
          !withinMemory([&] { line.append(piece); })) {
        std::string().swap(line);
        skippingLine = true;
        diagnoseOutOfMemory(diagnostics);
      }
      if (newline == std::string_view::npos) break;
      if (skippingLine) {
        skippingLine = false;
      } else if (line.empty()) {
        handleInputLine(piece, onMessage, diagnostics, makeRoom);
      } else {
        handleHeldLine(line, onMessage, diagnostics, makeRoom);
      }
    }
  }
  // A last line without a line feed is still a line.
  if (!line.empty()) handleHeldLine(line, onMessage, diagnostics, makeRoom);
  line = std::string();
  onEnd();
}

}  // namespace revozo
