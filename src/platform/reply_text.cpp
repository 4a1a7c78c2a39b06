// An agent's reply as the tool result shows it: one reading that checks it, and one that writes
// its text into the line.
#include "platform/reply_text.hpp"

#include <array>
#include <bitset>
#include <charconv>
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
class ReplyChecker {
 public:
  // The value model's own limits, so that the same texts are refused.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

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

// Writes the text appendPrettyJsonEscaped writes for the value a reply reads as, reading the
// reply's own text once more. The reply has been checked, so this reading checks nothing: the
// text is well formed, no number in it is refused and no object repeats a key. What lies between
// a string's escapes cannot need escaping, so it is copied as it stands; only each escape, and
// every number, is read and written again. Its state is a few bits per level of nesting, in the
// object itself: it allocates nothing.
class CheckedReplyWriter {
 public:
  CheckedReplyWriter(std::string_view reply, BlockText& out)
      : p_(reply.data()), end_(reply.data() + reply.size()), out_(out) {}

  void write() {
    for (skipSpace(); p_ != end_; skipSpace()) {
      switch (*p_) {
        case '{': open(true, '{'); break;
        case '[': open(false, '['); break;
        case '}':
        case ']':
          close(*p_++);
          if (depth_ == 0) return;
          break;
        case ',':
          ++p_;
          expectingKey_ = isObject_[depth_];
          break;
        case ':': ++p_; break;
        case '"':
          if (expectingKey_) {
            expectingKey_ = false;
            beginItem();
            out_.append("\\\"");
            writeStringContents();
            out_.append("\\\": ");
          } else {
            beginValue();
            out_.append("\\\"");
            writeStringContents();
            out_.append("\\\"");
          }
          break;
        case 't': writeLiteral("true"); break;
        case 'f': writeLiteral("false"); break;
        case 'n': writeLiteral("null"); break;
        default: writeNumber(); break;
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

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

  void open(bool isObject, char opening) {
    beginValue();
    out_.push_back(opening);
    ++p_;
    ++depth_;
    isObject_[depth_] = isObject;
    hasItems_[depth_] = false;
    expectingKey_ = isObject;
  }

  void close(char closing) {
    const bool hadItems = hasItems_[depth_];
    --depth_;
    if (hadItems) lineBreak(depth_);
    out_.push_back(closing);
    expectingKey_ = false;
  }

  void writeLiteral(std::string_view literal) {
    beginValue();
    out_.append(literal);
    p_ += literal.size();
  }

  // A string's contents, from its opening quote to past its closing one.
  void writeStringContents() {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (*p_ != '"' && *p_ != '\\') ++p_;
      out_.append(run, p_);
      if (*p_++ == '"') return;
      writeEscape();
    }
  }

  // One escape, past its backslash: the character it stands for, escaped as the writer escapes it.
  void writeEscape() {
    char decoded[4];
    std::size_t length = 1;
    switch (const char c = *p_++) {
      case 'b': decoded[0] = '\b'; break;
      case 'f': decoded[0] = '\f'; break;
      case 'n': decoded[0] = '\n'; break;
      case 'r': decoded[0] = '\r'; break;
      case 't': decoded[0] = '\t'; break;
      case 'u': length = decodeUnicodeEscape(decoded); break;
      default: decoded[0] = c; break;  // '"', '\\' and '/'
    }
    appendTwiceEscapedJsonString(std::string_view(decoded, length), out_);
  }

  // The code point of "\uXXXX", or of a pair of them for a surrogate pair, as UTF-8.
  std::size_t decodeUnicodeEscape(char* utf8) {
    std::uint32_t code = readHex4();
    if (code >= 0xD800 && code <= 0xDBFF) {
      p_ += 2;  // the second escape's "\u"
      code = 0x10000 + ((code - 0xD800) << 10) + (readHex4() - 0xDC00);
    }
    if (code < 0x80) {
      utf8[0] = static_cast<char>(code);
      return 1;
    }
    if (code < 0x800) {
      utf8[0] = static_cast<char>(0xC0 | (code >> 6));
      utf8[1] = static_cast<char>(0x80 | (code & 0x3F));
      return 2;
    }
    if (code < 0x10000) {
      utf8[0] = static_cast<char>(0xE0 | (code >> 12));
      utf8[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8[2] = static_cast<char>(0x80 | (code & 0x3F));
      return 3;
    }
    utf8[0] = static_cast<char>(0xF0 | (code >> 18));
    utf8[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    utf8[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    utf8[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
  }

  std::uint32_t readHex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  }

  // A number as the reader types it: an integer without a fraction or an exponent that fits a
  // signed 64-bit integer (or, when not negative, an unsigned one) stays an integer; any other is
  // the double nearest to its text.
  void writeNumber() {
    beginValue();
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const char* digitsEnd = p_;
    bool integer = true;
    while (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' ||
                          *p_ == '-')) {
      integer = false;
      ++p_;
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    // An integer of up to 18 digits is a signed 64-bit one, and its text, which has no leading
    // zero or plus sign, is already the writer's: all but "-0", which is 0.
    if (integer && digitsEnd - digits <= 18 && text != "-0") {
      out_.append(text);
      return;
    }
    if (integer) {
      std::uint64_t magnitude = 0;
      if (std::from_chars(digits, digitsEnd, magnitude).ec == std::errc()) {
        if (!negative && magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
          appendJsonNumber(static_cast<std::int64_t>(magnitude), out_);
          return;
        }
        if (!negative) {
          appendJsonNumber(magnitude, out_);
          return;
        }
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          appendJsonNumber(static_cast<std::int64_t>(~magnitude + 1), out_);
          return;
        }
      }
    }
    appendJsonNumber(nearestDouble(text, 0.0), out_);
  }

  const char* p_;
  const char* const end_;
  BlockText& out_;
  // By level of nesting, 1 for the root container.
  std::bitset<kMaxJsonDepth + 1> isObject_;
  std::bitset<kMaxJsonDepth + 1> hasItems_;
  std::size_t depth_ = 0;
  bool expectingKey_ = false;  // the next string is a key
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
  CheckedReplyWriter(reply_, out).write();
}

}  // namespace revozo
