// Reading an agent reply from its text must give exactly what reading it into a value and writing
// that value gives: the same refusals with the same errors, the same escaped pretty text and the
// same "isError", whether the text is checked whole or as it arrives. The value model is the
// reference throughout.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/agent_reply.hpp"
#include "platform/json.hpp"

namespace revozo {
namespace {

namespace fs = std::filesystem;

// Compares the one-pass reading of `text` with the value model's; returns a description of
// the first difference, or nothing.
std::string differenceFromValueModel(std::string_view text) {
  JsonError readError;
  const std::optional<AgentReply> reply = AgentReply::read(text, &readError);
  JsonError valueError;
  const std::optional<json::value> value = parseJsonContainer(text, &valueError);
  if (reply.has_value() != value.has_value()) {
    return reply ? "read, but the value model refuses it: " + valueError.description
                 : "refused (" + readError.description + "), but the value model reads it";
  }
  if (!reply) {
    if (readError.code != valueError.code || readError.description != valueError.description) {
      return "refused with \"" + readError.description + "\" instead of \"" + valueError.description + "\"";
    }
    return {};
  }
  const AgentReply reference = AgentReply::fromValue(*value);
  if (reply->escapedText() != reference.escapedText()) {
    return "text\n" + reply->escapedText() + "\ninstead of\n" + reference.escapedText();
  }
  if (reply->isError() != reference.isError()) return "isError differs";
  return {};
}

// The check made as a text arrives in pieces of `pieceBytes` must find what the check of the whole
// text finds; returns a description of the first difference, or nothing.
std::string differenceWhenArrivingInPieces(std::string_view text, std::size_t pieceBytes) {
  const std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
  std::memcpy(buffer.get(), text.data(), text.size());
  AgentReplyCheck check(std::string_view(buffer.get(), text.size()));
  for (std::size_t size = std::min(pieceBytes, text.size()); size < text.size(); size += pieceBytes) check.arrived(size);
  const StreamedPrettyJson pieces = check.finish(text.size());
  const StreamedPrettyJson whole = checkPrettyJsonEscapedFromText(text, "ok");
  if (pieces.parsed != whole.parsed || pieces.readError.code != whole.readError.code ||
      pieces.readError.description != whole.readError.description) {
    return "read as \"" + pieces.readError.description + "\" instead of \"" + whole.readError.description + "\"";
  }
  if (!whole.parsed) return {};
  if (pieces.repeatsKey != whole.repeatsKey) return "repeated keys differ";
  if (pieces.writeError.has_value() != whole.writeError.has_value()) return "write errors differ";
  if (pieces.watchedMember != whole.watchedMember) return "\"ok\" differs";
  return {};
}

TEST(AgentReply, ReadsLikeTheValueModel) {
  const char* cases[] = {
      // layout
      R"({})", R"([])", R"({"a":{},"b":[],"c":[{}],"d":{"e":[[]]}})", " [1, [2, [3]]] \n",
      // strings and keys, escaped once by the reader and twice on the way out
      R"({"t\"ab\\":"x\ny\u0000z\u001f\/\u00e9\ud83d\ude00","":""})",
      // numbers of every kind the reader makes
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615,
          18446744073709551616,0.5,-0.0,1.0,1e2,1E-7,123456789012345678901234567890,2.5e-308])",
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
    for (std::size_t pieceBytes : {1, 2, 3, 7}) EXPECT_EQ(differenceWhenArrivingInPieces(text, pieceBytes), "") << text;
  }
}

TEST(AgentReply, ReadsLikeTheValueModelAtTheDepthLimitAndPast) {
  for (std::size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(differenceFromValueModel(arrays), "") << depth;
    std::string objects;
    for (std::size_t i = 1; i < depth; ++i) objects += R"({"k":)";
    objects += R"({"k":1,"k":2})" + std::string(depth - 1, '}');
    EXPECT_EQ(differenceFromValueModel(objects), "") << depth;
  }
}

TEST(AgentReply, ObjectsWithManyKeysFindARepeatAnywhere) {
  // Past a few keys an object's keys are kept in a set; a repeat must still be found wherever
  // it is, and distinct keys must not be taken for repeats.
  std::string distinct = "{";
  for (int i = 0; i < 500; ++i) distinct += (i ? "," : "") + std::string("\"key") + std::to_string(i) + "\":" + std::to_string(i);
  EXPECT_EQ(differenceFromValueModel(distinct + "}"), "");
  EXPECT_EQ(differenceFromValueModel(distinct + R"(,"key3":"one of the first keys"})"), "");
  EXPECT_EQ(differenceFromValueModel(distinct + R"(,"key499":"the last key"})"), "");
  EXPECT_EQ(differenceFromValueModel(R"({"key7":0,)" + distinct.substr(1) + "}"), "");
}

TEST(AgentReply, ReadsEveryFileOfTheParsingCorpusLikeTheValueModel) {
  const fs::path dir = fs::path(REVOZO_TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(differenceFromValueModel(bytes.str()), "") << entry.path().filename();
    for (std::size_t pieceBytes : {1, 3, 64}) {
      EXPECT_EQ(differenceWhenArrivingInPieces(bytes.str(), pieceBytes), "") << entry.path().filename() << " " << pieceBytes;
    }
    ++files;
  }
  EXPECT_GT(files, 300);
}

TEST(AgentReply, LargeReplySpansManyChunksUnchanged) {
  // Several mebibytes of escaped text, with strings and indentation crossing chunk boundaries.
  std::string text = R"({"ok":true,"items":[)";
  for (int i = 0; i < 40000; ++i) {
    text += (i ? "," : "") + std::string(R"({"name":"item \")") + std::to_string(i) + R"(\"\n","tags":["a","b"],"depth":[[[)" +
            std::to_string(i) + "]]]}";
  }
  text += "]}";
  const std::optional<AgentReply> reply = AgentReply::read(text, nullptr);
  ASSERT_TRUE(reply);
  EXPECT_GT(reply->escapedText().size(), 3 * TextChunks::kChunkBytes);
  EXPECT_EQ(differenceFromValueModel(text), "");
  EXPECT_EQ(differenceWhenArrivingInPieces(text, 16 * 1024 + 1), "");
}

TEST(TextChunks, KeepsTextInOrderAcrossBlocks) {
  TextChunks text(10);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = std::to_string(i) + std::string(static_cast<std::size_t>(i % 700), 'x');
    text.append(piece);
    text.push_back('|');
    text.fill(static_cast<std::size_t>(i % 5), ' ');
    expected += piece + '|' + std::string(static_cast<std::size_t>(i % 5), ' ');
  }
  text.fill(3 * TextChunks::kChunkBytes, '-');
  expected.append(3 * TextChunks::kChunkBytes, '-');
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(text.str(), expected);
  std::size_t joined = 0;
  for (std::string_view piece : text.pieces()) {
    EXPECT_FALSE(piece.empty());
    EXPECT_EQ(piece, std::string_view(expected).substr(joined, piece.size()));
    joined += piece.size();
  }
  EXPECT_EQ(joined, expected.size());

  TextChunks moved = std::move(text);
  EXPECT_EQ(moved.size(), expected.size());
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.append("again");
  EXPECT_EQ(moved.str(), "again");
}

}  // namespace
}  // namespace revozo
