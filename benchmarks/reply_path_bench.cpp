// The reply path of a tool call for a large, deeply nested agent reply, against the floor: one
// pass that only escapes the same pretty text into a buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "bridge/agent_reply.hpp"
#include "bridge/tool_call.hpp"
#include "platform/json.hpp"
#include "platform/memory.hpp"
#include "protocol/message_processor.hpp"

namespace revozo {
namespace {

class DiscardingOutput final : public MessageOutput {
 public:
  void writeLineParts(std::span<const std::string_view> parts) override {
    for (std::string_view part : parts) bytes += part.size();
    bytes += 1;
  }
  // As the server's output does, a buffer at a time; each full buffer is dropped where the
  // server would write it.
  void writeLineProducing(std::string_view head, const std::function<void(FlushingText&)>& body,
                          std::string_view tail, std::size_t bodySizeHint) override {
    FlushingText text(std::min(bodySizeHint, TextChunks::kChunkBytes), [this](std::string_view piece) {
      benchmark::DoNotOptimize(piece.data());
      bytes += piece.size();
    });
    body(text);
    text.finish();
    bytes += head.size() + tail.size() + 1;
  }
  void writeDiagnostic(std::string_view) override {}
  std::size_t bytes = 0;
};

// A page tree: nested placed tresks with properties of several kinds, about `targetBytes` of
// compact JSON, nested `depth` levels deep along each branch.
void appendTree(std::string& out, int depth, int& counter) {
  const int uid = counter++;
  out += R"({"uid":"T)" + std::to_string(uid) +
         R"(","title":"Text \"block\"\n","ordinal":)" + std::to_string(counter % 97) +
         R"(,"visible":true,"color":{"colorSpace":"srgb","red":0.25,"green":0.5,"blue":1.0,"alpha":1},)"
         R"("link":{"kind":"remote","href":"https://example.com/a/b?c=d","attributes":[]},"revozo":[)";
  if (depth > 0) {
    appendTree(out, depth - 1, counter);
    out += ',';
    appendTree(out, 0, counter);
  }
  out += "]}";
}

std::string largeNestedReply(std::size_t targetBytes) {
  std::string out = R"({"ok":true,"page":{"uid":"P1","title":"Home"},"tree":[)";
  int counter = 0;
  bool first = true;
  while (out.size() < targetBytes - 4096) {
    if (!first) out += ',';
    first = false;
    appendTree(out, 40, counter);
  }
  out += "]}";
  return out;
}

// The server tunes its heap at start-up; so does this benchmark.
[[maybe_unused]] const bool kAllocatorTuned = (tuneAllocator(), true);

const std::string& replyText() {
  static const std::string text = largeNestedReply(8 << 20);
  return text;
}

void BM_ReplyPath(benchmark::State& state) {
  const std::string& text = replyText();
  DiscardingOutput output;
  const MessageId id = json::value(1);
  for (auto _ : state) {
    JsonError error;
    std::optional<AgentReply> reply = AgentReply::read(text, &error);
    FinishCurrentMessage finish{std::weak_ptr<MCPMessageProcessor>()};
    finishToolCall(output, id, finish, std::move(reply), std::nullopt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["line_bytes"] = static_cast<double>(output.bytes / state.iterations());
}
BENCHMARK(BM_ReplyPath)->Unit(benchmark::kMillisecond);

void BM_EscapePrettyTextOnly(benchmark::State& state) {
  const std::string& text = replyText();
  std::string pretty;
  appendPrettyJson(*parseJsonContainer(text, nullptr), pretty, nullptr);
  for (auto _ : state) {
    std::string out;
    out.reserve(pretty.size() + pretty.size() / 4);
    appendEscapedJsonString(pretty, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["pretty_bytes"] = static_cast<double>(pretty.size());
}
BENCHMARK(BM_EscapePrettyTextOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace revozo

namespace revozo {
namespace {

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = replyText();
  for (auto _ : state) {
    auto value = parseJsonContainer(text, nullptr);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace revozo
