// An agent's reply as the tool result shows it: one reading that checks it, and one that writes
// its text into the line.
#include "platform/reply_text.hpp"

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/json_writer.hpp"

namespace revozo {

namespace {

std::string_view viewOf(json::string_view text) { return {text.data(), text.size()}; }

// The value model's own limits, so that both readings refuse the texts it refuses.
struct ValueModelLimits {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
};

// What the checking reading finds.
struct ReplyFacts {
  std::optional<JsonError> readError;
  std::optional<JsonError> writeError;
  // Some object repeats a key: the value model keeps one value, at the first key's place, which
  // a reading of the text cannot write.
  bool repeatsKey = false;
  std::optional<json::value> watchedMember;
};

// Objects with up to this many keys are checked for a repeated key by a plain scan; larger ones
// by a set.
constexpr std::size_t kKeysScannedInPlace = 16;

// Reads a reply for what decides how it is shown: whether the root is a container, whether the
// writer would refuse a number, whether an object repeats a key, and the watched member.
class ReplyChecker : public ValueModelLimits {
 public:
  ReplyChecker(std::string_view text, std::string_view watchedKey, ReplyFacts& facts)
      : text_(text), watchedKey_(watchedKey), facts_(facts) {}

  bool rootIsContainer() const { return rootIsContainer_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return open(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_array_begin(boost::system::error_code&) { return open(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }

  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    keyText_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
    std::string_view key = viewOf(part);
    if (!keyText_.empty()) {
      keyText_.append(key);
      key = keyText_;
    }
    noteKey(key);
    keyText_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (watching_) watchedText_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    if (watching_) {
      watchedText_.append(part.data(), part.size());
      watch(json::value(json::string_view(watchedText_.data(), watchedText_.size())));
    }
    return true;
  }

  bool on_number_part(json::string_view part, boost::system::error_code&) {
    numberText_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t number, json::string_view, boost::system::error_code&) {
    numberText_.clear();
    if (watching_) watch(json::value(number));
    return true;
  }
  bool on_uint64(std::uint64_t number, json::string_view, boost::system::error_code&) {
    numberText_.clear();
    if (watching_) watch(json::value(number));
    return true;
  }
  bool on_double(double parsed, json::string_view last, boost::system::error_code&) {
    const double number = nearestDouble(numberText_, viewOf(last), parsed);
    if (!std::isfinite(number) && !facts_.writeError) {
      facts_.writeError = JsonError{kJsonWriteNonFiniteNumber, std::string(kNonFiniteNumberText)};
    }
    if (watching_) watch(json::value(number));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (watching_) watch(json::value(b));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (watching_) watch(json::value(nullptr));
    return true;
  }

  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Level {
    bool isObject;
    std::size_t keyCount;
    std::size_t keyStart;  // where an object's keys begin in keys_
  };

  bool open(bool isObject) {
    if (levels_.empty()) rootIsContainer_ = true;
    if (watching_) watch(json::value(nullptr));
    levels_.push_back(Level{isObject, 0, keys_.size()});
    return true;
  }

  bool close() {
    const Level level = levels_.back();
    levels_.pop_back();
    if (level.isObject) {
      if (level.keyCount > kKeysScannedInPlace) largeKeySets_[levels_.size()].clear();
      keys_.resize(level.keyStart);
    }
    return true;
  }

  // Records the key of the member just begun and notes whether its object has had it before.
  // A key is kept as a view into the reply where the reader passed it from there, and as a copy
  // otherwise (a key with escapes, or in pieces).
  void noteKey(std::string_view key) {
    watching_ = levels_.size() == 1 && key == watchedKey_;
    if (watching_) watchedText_.clear();
    const std::less<const char*> before;
    if (before(key.data(), text_.data()) || before(text_.data() + text_.size(), key.data() + key.size())) {
      key = keyCopies_.emplace_back(key);
    }
    Level& level = levels_.back();
    const std::size_t depth = levels_.size() - 1;
    if (++level.keyCount <= kKeysScannedInPlace) {
      for (std::size_t i = level.keyStart; i < keys_.size(); ++i) {
        if (keys_[i] == key) facts_.repeatsKey = true;
      }
      keys_.push_back(key);
      return;
    }
    if (level.keyCount == kKeysScannedInPlace + 1) {
      // Grown past a plain scan: its keys go into a set from here on.
      if (largeKeySets_.size() <= depth) largeKeySets_.resize(depth + 1);
      largeKeySets_[depth].insert(keys_.begin() + static_cast<std::ptrdiff_t>(level.keyStart), keys_.end());
    }
    if (!largeKeySets_[depth].insert(key).second) facts_.repeatsKey = true;
  }

  void watch(json::value value) {
    facts_.watchedMember = std::move(value);
    watching_ = false;
  }

  std::string_view text_;  // the whole reply being read
  std::string_view watchedKey_;
  ReplyFacts& facts_;
  std::vector<Level> levels_;                                       // the open containers, outermost first
  std::vector<std::string_view> keys_;                              // the keys of every open small object
  std::vector<std::unordered_set<std::string_view>> largeKeySets_;  // by depth, for large objects
  std::deque<std::string> keyCopies_;  // keys that are not in the reply as they read
  std::string keyText_;                // a key that arrives in pieces
  std::string numberText_;             // a number that arrives in pieces
  std::string watchedText_;            // the watched member's string value as it arrives
  bool rootIsContainer_ = false;
  bool watching_ = false;  // the next value is the watched member's
};

// A line break inside the escaped pretty text and the indentation of the deepest line, so that
// every line break is one copy.
constexpr std::size_t kMaxIndent = 2 * kMaxJsonDepth;
constexpr auto kEscapedLineBreaks = [] {
  std::array<char, 2 + kMaxIndent> text{};
  text[0] = '\\';
  text[1] = 'n';
  for (std::size_t i = 2; i < text.size(); ++i) text[i] = ' ';
  return text;
}();

// Writes the text appendPrettyJsonEscaped writes for the value, from the reader's events over a
// reply already checked. Its state is a few bits per level of nesting, in the object itself: it
// allocates nothing. A checked reply's numbers end before the end of the text, so each arrives
// whole, and every double in it is finite.
class ReplyWriter : public ValueModelLimits {
 public:
  explicit ReplyWriter(BlockText& out) : out_(out) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return open(true, '{'); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close('}'); }
  bool on_array_begin(boost::system::error_code&) { return open(false, '['); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(']'); }

  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!inKey_) beginKey();
    appendTwiceEscapedJsonString(viewOf(part), out_);
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!inKey_) beginKey();
    inKey_ = false;
    appendTwiceEscapedJsonString(viewOf(part), out_);
    out_.append("\\\": ");
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!inString_) beginString();
    appendTwiceEscapedJsonString(viewOf(part), out_);
    return true;
  }
  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!inString_) beginString();
    inString_ = false;
    appendTwiceEscapedJsonString(viewOf(part), out_);
    out_.append("\\\"");
    return true;
  }

  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t number, json::string_view, boost::system::error_code&) {
    beginValue();
    appendJsonNumber(number, out_);
    return true;
  }
  bool on_uint64(std::uint64_t number, json::string_view, boost::system::error_code&) {
    beginValue();
    appendJsonNumber(number, out_);
    return true;
  }
  bool on_double(double parsed, json::string_view text, boost::system::error_code&) {
    beginValue();
    appendJsonNumber(nearestDouble(viewOf(text), parsed), out_);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    beginValue();
    out_.append(b ? "true" : "false");
    return true;
  }
  bool on_null(boost::system::error_code&) {
    beginValue();
    out_.append("null");
    return true;
  }

  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  void lineBreak(std::size_t depth) { out_.append(kEscapedLineBreaks.data(), 2 + 2 * depth); }

  // The separator before a member or an element, and its line.
  void beginItem() {
    if (hasItems_[depth_]) out_.push_back(',');
    hasItems_[depth_] = true;
    lineBreak(depth_);
  }

  // Before any value: in an array, its item's separator and line; in an object the key has laid
  // them out.
  void beginValue() {
    if (depth_ > 0 && !isObject_[depth_]) beginItem();
  }

  bool open(bool isObject, char opening) {
    beginValue();
    out_.push_back(opening);
    ++depth_;
    isObject_[depth_] = isObject;
    hasItems_[depth_] = false;
    return true;
  }

  bool close(char closing) {
    const bool hadItems = hasItems_[depth_];
    --depth_;
    if (hadItems) lineBreak(depth_);
    out_.push_back(closing);
    return true;
  }

  void beginKey() {
    beginItem();
    out_.append("\\\"");
    inKey_ = true;
  }

  void beginString() {
    beginValue();
    out_.append("\\\"");
    inString_ = true;
  }

  BlockText& out_;
  // By level of nesting, 1 for the root container.
  std::bitset<kMaxJsonDepth + 1> isObject_;
  std::bitset<kMaxJsonDepth + 1> hasItems_;
  std::size_t depth_ = 0;
  bool inKey_ = false;
  bool inString_ = false;
};

json::parse_options readerOptions() {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return options;
}

}  // namespace

PreparedReplyText prepareReplyText(std::string_view reply, std::string_view watchedKey) {
  PreparedReplyText result;
  ReplyFacts facts;
  {
    json::basic_parser<ReplyChecker> parser(readerOptions(), reply, watchedKey, facts);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, reply.data(), reply.size(), ec);
    if (!ec && used < reply.size()) ec = json::error::extra_data;  // what the value reader reports
    if (ec) {
      result.readError = JsonError{ec.value(), ec.message()};
    } else if (!parser.handler().rootIsContainer()) {
      result.readError = JsonError{0, kNotAContainer};
    }
  }
  result.watchedMember = std::move(facts.watchedMember);
  if (result.readError) return result;

  if (facts.repeatsKey) {
    JsonError failure;
    const std::optional<json::value> value = parseJsonContainer(reply, &failure);
    std::string text;
    if (!value || !appendPrettyJsonEscaped(*value, text, &failure)) {
      result.writeError = std::move(failure);
      return result;
    }
    result.modelText_ = std::move(text);
  } else if (facts.writeError) {
    result.writeError = std::move(facts.writeError);
    return result;
  }
  result.reply_ = reply;
  return result;
}

void PreparedReplyText::writeTo(BlockText& out) const {
  if (modelText_) {
    out.append(*modelText_);
    return;
  }
  json::basic_parser<ReplyWriter> parser(readerOptions(), out);
  boost::system::error_code ec;
  parser.write_some(false, reply_.data(), reply_.size(), ec);
}

}  // namespace revozo
