#include "main/input_reader.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/descriptor_wait.hpp"

namespace revozo {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr const char* kNotAnObject = "JSON text is not an object (batches are not accepted).";
}  // namespace

void handleInputLine(std::string_view line, const std::function<void(json::object)>& onMessage,
                     MessageOutput& diagnostics) {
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
    onMessage(std::move(value->get_object()));
    return;
  }
  diagnostics.writeDiagnostic(std::string("revozo-mcp: invalid JSON-RPC request: ") + description + "\n");
}

void readInputLines(int fd, const std::function<void(json::object)>& onMessage,
                    const std::function<void()>& onEnd, MessageOutput& diagnostics) {
  std::string line;  // bytes of the line being read; reused for every line
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Non-blocking input with nothing in it yet is not the end of input.
    if (n < 0 && wouldBlock(errno) && waitUntilReadable(fd)) continue;
    if (n <= 0) break;  // end of input; a read error ends input the same way
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t newline = data.find('\n');
      if (newline == std::string_view::npos) {
        line.append(data);
        break;
      }
      if (line.empty()) {
        handleInputLine(data.substr(0, newline + 1), onMessage, diagnostics);
      } else {
        line.append(data.substr(0, newline + 1));
        handleInputLine(line, onMessage, diagnostics);
        line.clear();
        if (line.capacity() > kReadChunk) line.shrink_to_fit();
      }
      data.remove_prefix(newline + 1);
    }
  }
  // A last line without a line feed is still a line.
  if (!line.empty()) handleInputLine(line, onMessage, diagnostics);
  line = std::string();
  onEnd();
}

}  // namespace revozo
