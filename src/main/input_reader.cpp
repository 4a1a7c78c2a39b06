// The input reader: lines from standard input become messages, or one diagnostic each.
#include "main/input_reader.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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
                                           const std::function<void()>& makeRoom) {
  if (makeRoom) makeRoom();
  // The text ends at the first NUL byte.
  if (const void* nul = std::memchr(line.data(), '\0', line.size())) {
    line = line.substr(0, static_cast<const char*>(nul) - line.data());
  }
  JsonError error;
  std::optional<json::value> value = parseJsonContainer(line, &error);
  if (value && value->is_object()) return std::move(value->get_object());
  const char* description = value ? kNotAnObject : error.description.c_str();
  diagnostics.writeDiagnostic(std::string("revozo-mcp: invalid JSON-RPC request: ") + description + "\n");
  return std::nullopt;
}

// Takes one piece of input: a whole line, or part of one, with `held` holding what came before it
// of its line. The handling of one line ends here: when memory runs out part way (the line held,
// read, or handed on), the line is dropped with one diagnostic and false is returned. `held` is
// emptied once its line ends or is dropped, and given back when large before the message is
// handed on, so that the message's handling, which may begin at once, has that memory to use.
bool takePiece(std::string& held, std::string_view piece, bool endsLine,
               const std::function<void(json::object)>& onMessage, MessageOutput& diagnostics,
               const std::function<void()>& makeRoom) {
  const auto release = [&held] {
    held.clear();
    // Swapped with an empty string rather than assigned one, which would keep the buffer.
    if (held.capacity() > kReadChunk) std::string().swap(held);
  };
  const bool taken = withinMemory([&] {
    std::string_view line = piece;
    if (!held.empty() || !endsLine) {
      held.append(piece);
      if (!endsLine) return;
      line = held;
    }
    std::optional<json::object> message = parseInputLine(line, diagnostics, makeRoom);
    release();
    if (message) onMessage(std::move(*message));
  });
  if (!taken) {
    release();
    diagnoseOutOfMemory(diagnostics);
  }
  return taken;
}

}  // namespace

void readInputLines(int fd, const std::function<void(json::object)>& onMessage,
                    const std::function<void()>& onEnd, MessageOutput& diagnostics,
                    const std::function<void()>& makeRoom) {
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
      const bool endsLine = newline != std::string_view::npos;
      const std::string_view piece = data.substr(0, endsLine ? newline + 1 : newline);
      data.remove_prefix(piece.size());
      if (skippingLine) {
        skippingLine = !endsLine;
      } else if (!takePiece(line, piece, endsLine, onMessage, diagnostics, makeRoom)) {
        skippingLine = !endsLine;
      }
    }
  }
  // A last line without a line feed is still a line.
  if (!line.empty()) takePiece(line, {}, true, onMessage, diagnostics, makeRoom);
  line = std::string();
  onEnd();
}

}  // namespace revozo
