// The reply path of a tool call for agent replies of about 8 MiB in four shapes (the benchmark
// kit's small records, page trees 40 and 400 levels deep, long strings), through the server's
// processor: the reply read once to check it and once more as its text goes into the line.
// Against the floor: one pass that only escapes the same pretty text into a buffer.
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

// A page tree: nested placed tresks with properties of several kinds, `depth` levels deep.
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

// About 8 MiB of agent reply in each shape.
constexpr std::size_t kReplyBytes = 8 << 20;

// Page trees nested `depth` levels deep along each branch.
std::string nestedTreeReply(int depth) {
  std::string out = R"({"ok":true,"page":{"uid":"P1","title":"Home"},"tree":[)";
  int counter = 0;
  bool first = true;
  while (out.size() < kReplyBytes - 4096) {
    if (!first) out += ',';
    first = false;
    appendTree(out, depth, counter);
  }
  out += "]}";
  return out;
}

// The benchmark kit's shape: a flat array of small records.
std::string smallRecordsReply() {
  std::string out = R"({"ok":true,"echo":"getProjects","data":[)";
  for (int n = 1; out.size() < kReplyBytes - 128; ++n) {
    if (n > 1) out += ',';
    out += R"({"uid":"tq-)" + std::to_string(10'000'000 + n).substr(1) + R"(","title":"Tresk )" + std::to_string(n) +
           R"(","visible":)" + (n % 2 ? "false" : "true") + R"(,"n":)" + std::to_string(n) + "}";
  }
  out += "]}";
  return out;
}

// A flat array of long strings: page texts of a few kilobytes, with the odd quote and line break.
std::string longStringsReply() {
  std::string paragraph;
  while (paragraph.size() < 4000) paragraph += R"(Lorem ipsum dolor sit amet, \"consectetur\" adipiscing elit.\n)";
  std::string out = R"({"ok":true,"texts":[)";
  for (bool first = true; out.size() < kReplyBytes - 8192; first = false) {
    if (!first) out += ',';
    out += '"' + paragraph + '"';
  }
  out += "]}";
  return out;
}

enum class Shape { smallRecords, pageTree, longStrings, deepPageTree };

const std::string& replyText(Shape shape) {
  static const std::string records = smallRecordsReply();
  static const std::string tree = nestedTreeReply(40);
  static const std::string strings = longStringsReply();
  static const std::string deepTree = nestedTreeReply(400);
  switch (shape) {
    case Shape::smallRecords: return records;
    case Shape::pageTree: return tree;
    case Shape::longStrings: return strings;
    case Shape::deepPageTree: return deepTree;
  }
  return tree;
}

void BM_ReplyPath(benchmark::State& state, Shape shape) {
  const std::string& text = replyText(shape);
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
BENCHMARK_CAPTURE(BM_ReplyPath, small_records, Shape::smallRecords)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplyPath, page_tree_40_deep, Shape::pageTree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplyPath, long_strings, Shape::longStrings)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReplyPath, page_tree_400_deep, Shape::deepPageTree)->Unit(benchmark::kMillisecond);

void BM_EscapePrettyTextOnly(benchmark::State& state) {
  const std::string& text = replyText(Shape::pageTree);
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

// Reading the same page tree into the value model, for comparison.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = replyText(Shape::pageTree);
  for (auto _ : state) {
    auto value = parseJsonContainer(text, nullptr);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace revozo
