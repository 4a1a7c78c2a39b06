// The tool result's text is written from the agent's reply as it is read again, or, when an
// object in it repeats a key, through the value model: either way it must be exactly what reading
// the reply into a value and writing that value gives, with the same refusals and error texts and
// the same "isError". The value model is the reference throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bridge/tool_call.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "protocol/message_processor.hpp"
#include "support/capturing_output.hpp"

namespace revozo {
namespace {

namespace fs = std::filesystem;

struct Shown {
  std::string text;
  bool isError = false;
  bool operator==(const Shown&) const = default;
};

// What the server shows for `reply`: the tool result written by the completion of a call, into
// an output whose small blocks every longer text crosses.
Shown shownByServer(std::string_view reply) {
  testing::CapturingOutput output;
  std::vector<Method> methods;
  methods.push_back(Method{"tools/call", [&](const json::object&, PendingReply& pending) {
                             finishToolCall(std::move(pending), std::string(reply), std::nullopt);
                           }});
  auto processor = std::make_shared<MCPMessageProcessor>(output, std::move(methods), [] {});
  processor->enqueueMessage(json::object{{"id", 1}, {"method", "tools/call"}});
  if (output.lines().size() != 1) return {"(no single reply line)", false};
  const std::optional<json::value> line = parseJsonContainer(output.lines()[0], nullptr);
  if (!line) return {"(reply line is not JSON)", false};
  const json::value& result = line->at("result");
  return {std::string(result.at("content").at(0).at("text").as_string()), result.at("isError").as_bool()};
}

Shown shownByValueModel(std::string_view reply) {
  JsonError error;
  const std::optional<json::value> value = parseJsonContainer(reply, &error);
  if (!value) return {error.description, true};
  Shown shown;
  std::string escaped;
  if (!appendPrettyJsonEscaped(*value, escaped, &error)) {
    shown.text = error.description;
  } else {
    const std::optional<json::value> text = parseJsonContainer("[\"" + escaped + "\"]", &error);
    shown.text = text ? std::string(text->as_array()[0].as_string()) : "(escaped text is not JSON)";
  }
  const json::value* ok = value->is_object() ? value->get_object().if_contains("ok") : nullptr;
  shown.isError = ok && okValueIsFalse(*ok);
  return shown;
}

std::string differenceFromValueModel(std::string_view reply) {
  const Shown server = shownByServer(reply);
  const Shown reference = shownByValueModel(reply);
  if (server == reference) return {};
  return "shown as\n" + server.text + " (isError " + std::to_string(server.isError) + ")\ninstead of\n" +
         reference.text + " (isError " + std::to_string(reference.isError) + ")";
}

TEST(ReplyText, ReadsLikeTheValueModel) {
  const char* cases[] = {
      // layout
      R"({})", R"([])", R"({"a":{},"b":[],"c":[{}],"d":{"e":[[]]}})", " [1, [2, [3]]] \n",
      // strings and keys, escaped once by the reader and twice on the way out
      R"({"t\"ab\\":"x\ny\u0000z\u001f\/\u00e9\ud83d\ude00","":""})",
      // numbers of every kind the reader makes
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615,
          18446744073709551616,0.5,-0.0,1.0,1e2,1E-7,123456789012345678901234567890,2.5e-308])",
      // every escape, a surrogate pair among them, and characters written back escaped or not
      R"(["\"\\\/\b\f\n\r\t","\u0022\u005C\u002f\u0001\u001F\u007f\u0080\u07FF\u0800\uFFFF\uD834\uDD1E"])",
      // integers at the edges of their kinds, and white space of every kind between tokens
      "\t[ -9223372036854775809 ,\r\n-9223372036854775808,-1E+2, 1e-0,-0.0e-0,0.5e1]",
      // "ok" in all its forms
      R"({"ok":true})", R"({"ok":false})", R"({"ok":0})", R"({"ok":0.0})", R"({"ok":-0.0})", R"({"ok":7})",
      R"({"ok":18446744073709551615})", R"({"ok":" +007"})", R"({"ok":"no"})", R"({"ok":"Yes"})",
      R"({"ok":""})", R"({"ok":null})", R"({"ok":[]})", R"({"ok":{"ok":false}})", R"([{"ok":false}])",
      R"({"data":{"ok":false},"ok":true})", R"({"data":1,"ok":"0"})",
      // repeated keys: the last value counts, in the first key's place
      R"({"a":1,"b":2,"a":3})", R"({"ok":false,"ok":true})", R"({"ok":true,"x":{"ok":1},"ok":0})",
      R"([{"k":[1],"k":{"z":2}},{"k":0}])", R"({"a":{"b":1,"b":2},"c":3})",
      // a number the writer refuses, alone and where it is replaced by a repeated key
      R"({"ok":true,"x":[1e999]})", R"({"ok":false,"x":-1e400})", R"({"x":1e999,"x":1})",
      // text the reader refuses
      "", " ", "1", R"("text")", "null", "{", R"({"a":1,})", "[1] [2]", R"({"a" 1})", "[\"\xC3\"]",
      "[1]\x01", R"({"a":1}x)", "[01]", "[1.]", R"(["\u12"])", "[NaN]", "/*c*/[]", "[1,]",
  };
  for (const char* text : cases) {
    EXPECT_EQ(differenceFromValueModel(text), "") << text;
  }
}

TEST(ReplyText, ReadsLikeTheValueModelAtTheDepthLimitAndPast) {
  for (std::size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(differenceFromValueModel(arrays), "") << depth;
    std::string objects;
    for (std::size_t i = 1; i < depth; ++i) objects += R"({"k":)";
    objects += R"({"k":1,"k":2})" + std::string(depth - 1, '}');
    EXPECT_EQ(differenceFromValueModel(objects), "") << depth;
  }
}

TEST(ReplyText, ObjectsWithManyKeysFindARepeatAnywhere) {
  // Past a few keys an object's keys are kept in a set; a repeat must still be found wherever
  // it is, and distinct keys must not be taken for repeats.
  std::string distinct = "{";
  for (int i = 0; i < 500; ++i) distinct += (i ? "," : "") + std::string("\"key") + std::to_string(i) + "\":" + std::to_string(i);
  EXPECT_EQ(differenceFromValueModel(distinct + "}"), "");
  EXPECT_EQ(differenceFromValueModel(distinct + R"(,"key3":"one of the first keys"})"), "");
  EXPECT_EQ(differenceFromValueModel(distinct + R"(,"key499":"the last key"})"), "");
  EXPECT_EQ(differenceFromValueModel(R"({"key7":0,)" + distinct.substr(1) + "}"), "");
}

TEST(ReplyText, ReadsEveryFileOfTheParsingCorpusLikeTheValueModel) {
  const fs::path dir = fs::path(REVOZO_TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(differenceFromValueModel(bytes.str()), "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 300);
}

TEST(ReplyText, LargeRepliesAreShownUnchanged) {
  // Several mebibytes of escaped text, with strings and indentation crossing block boundaries.
  std::string shallow = R"({"ok":true,"items":[)";
  for (int i = 0; i < 40000; ++i) {
    shallow += (i ? "," : "") + std::string(R"({"name":"item \")") + std::to_string(i) + R"(\"\n","tags":["a","b"],"depth":[[[)" +
               std::to_string(i) + "]]]}";
  }
  shallow += "]}";
  EXPECT_EQ(differenceFromValueModel(shallow), "");

  // Nested so deep that its indentation makes most of its text, which is far longer than it.
  std::string deep = R"({"ok":true,"tree":[)";
  for (int i = 0; i < 1000; ++i) {
    std::string branch = R"({"leaf":)" + std::to_string(i) + "}";
    for (int level = 0; level < 30; ++level) branch = R"({"n":)" + std::to_string(level) + R"(,"child":)" + branch + "}";
    deep += (i ? "," : "") + branch;
  }
  deep += "]}";
  EXPECT_EQ(differenceFromValueModel(deep), "");
}

TEST(ReplyText, LargeReplyThatFailsAtItsEndIsAnsweredWithItsFailureAlone) {
  // Megabytes of sound text before the fault: none of it may reach the line.
  std::string sound = R"({"ok":false,"items":[)";
  for (int i = 0; i < 100000; ++i) sound += (i ? "," : "") + std::string(R"({"name":"item \"x\"\n","n":)") + std::to_string(i) + "}";
  sound += "]";
  const std::string endings[] = {
      "}x",                  // unreadable
      R"(,"last":1e999})",   // a number the writer refuses
      R"(,"ok":true})",      // a repeated key, written through the value model
      R"(,"ok":1,"x":-1e999,"x":2})",  // both, the refused number replaced
  };
  for (const std::string& ending : endings) {
    EXPECT_EQ(differenceFromValueModel(sound + ending), "") << ending;
  }
}

}  // namespace
}  // namespace revozo
