// The reply path of a tool call for a large, deeply nested agent reply, through the server's
// processor (the reply checked once, written once), against the floor: one pass that only
// escapes the same pretty text into a buffer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "protocol/message_processor.hpp"
#include "protocol/output.hpp"
#include "support/agent_reply_processor.hpp"

namespace revozo {
namespace {

// As the server's output does, a block at a time; each full block is dropped where the server
// would write it.
class DiscardingOutput final : public MessageOutput {
 public:
  void writeLine(const WriteText& writeText) override {
    BlockText text(buffer_.get(), kBlockBytes, [this](std::string_view block) {
      benchmark::DoNotOptimize(block.data());
      bytes += block.size();
    });
    writeText(text);
    text.push_back('\n');
    text.finish();
  }
  void writeDiagnostic(std::string_view) override {}
  std::size_t bytes = 0;

 private:
  static constexpr std::size_t kBlockBytes = 1 << 20;
  std::unique_ptr<char[]> buffer_{new char[kBlockBytes]};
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

const std::string& replyText() {
  static const std::string text = largeNestedReply(8 << 20);
  return text;
}

void BM_ReplyPath(benchmark::State& state) {
  const std::string& text = replyText();
  DiscardingOutput output;
  testing::AgentReplyProcessor processor(output);
  const MessageId id = json::value(1);
  for (auto _ : state) {
    state.PauseTiming();
    std::string received = text;  // the bytes as a transport hands them over
    state.ResumeTiming();
    processor.call(id, std::move(received));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["line_bytes"] = static_cast<double>(output.bytes / state.iterations());
}
BENCHMARK(BM_ReplyPath)->Unit(benchmark::kMillisecond);

void BM_EscapePrettyTextOnly(benchmark::State& state) {
  const std::string& text = replyText();
  std::string escaped;
  appendPrettyJsonEscaped(*parseJsonContainer(text, nullptr), escaped, nullptr);
  const std::string pretty(parseJsonContainer("[\"" + escaped + "\"]", nullptr)->as_array()[0].as_string());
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
