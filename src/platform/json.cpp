#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include <deque>
#include <functional>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "platform/memory_relief.hpp"

namespace revozo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that JSON does not allow unescaped inside a string.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// How a writer lays its text out. PrettyEscaped is the pretty text as it reads inside a JSON
// string literal, produced in the same pass instead of being built and then escaped again.
enum class Layout { compact, prettyEscaped };

// Where a writer puts its text: into a string, or (below) into memory held for a text that is
// written later.
struct StringSink {
  std::string& s;
  void append(const char* p, std::size_t n) { s.append(p, n); }
  void append(const char* first, const char* last) { s.append(first, last); }
  void append(std::string_view text) { s.append(text); }
  void push_back(char c) { s.push_back(c); }
  void fill(std::size_t n, char c) { s.append(n, c); }
};

// Appends the escaped contents of a string; escaped a second time when the whole text is
// itself going into a JSON string.
template <bool Twice, typename Sink>
void appendStringBody(std::string_view text, Sink& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    const char* short_escape = nullptr;
    switch (c) {
      case '"': short_escape = Twice ? "\\\\\\\"" : "\\\""; break;
      case '\\': short_escape = Twice ? "\\\\\\\\" : "\\\\"; break;
      case '\n': short_escape = Twice ? "\\\\n" : "\\n"; break;
      case '\r': short_escape = Twice ? "\\\\r" : "\\r"; break;
      case '\t': short_escape = Twice ? "\\\\t" : "\\t"; break;
      case '\b': short_escape = Twice ? "\\\\b" : "\\b"; break;
      case '\f': short_escape = Twice ? "\\\\f" : "\\f"; break;
      default: break;
    }
    if (short_escape) {
      out.append(short_escape);
    } else {
      if (Twice) out.push_back('\\');
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

template <typename Sink, typename Integer>
void appendInteger(Integer number, Sink& out) {
  char buffer[24];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<const char*>(result.ptr));
}

JsonError nonFiniteNumber() {
  return JsonError{kJsonWriteNonFiniteNumber, std::string(kNonFiniteNumberText)};
}

template <typename Sink>
bool appendDouble(double number, Sink& out, JsonError* error) {
  if (!std::isfinite(number)) {
    if (error) *error = nonFiniteNumber();
    return false;
  }
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<const char*>(result.ptr));
  // A double stays a double on the way back in: 1.0 is written 1.0, not 1.
  if (std::string_view(buffer, result.ptr - buffer).find_first_of(".e") == std::string_view::npos) {
    out.append(".0");
  }
  return true;
}

template <typename Sink>
bool appendNumber(const json::value& value, Sink& out, JsonError* error) {
  if (value.is_int64()) {
    appendInteger(value.get_int64(), out);
  } else if (value.is_uint64()) {
    appendInteger(value.get_uint64(), out);
  } else {
    return appendDouble(value.get_double(), out, error);
  }
  return true;
}

template <Layout L, typename Sink>
class Writer {
  static constexpr bool kPretty = L != Layout::compact;
  static constexpr bool kEscaped = L == Layout::prettyEscaped;

 public:
  Writer(Sink& out, JsonError* error) : out_(out), error_(error) {}

  bool write(const json::object& object) { return writeObject(object, 0); }

  bool write(const json::value& value, std::size_t depth) {
    switch (value.kind()) {
      case json::kind::null: out_.append("null"); return true;
      case json::kind::bool_: out_.append(value.get_bool() ? "true" : "false"); return true;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_: return appendNumber(value, out_, error_);
      case json::kind::string: writeString(value.get_string()); return true;
      case json::kind::array: return writeArray(value.get_array(), depth);
      case json::kind::object: return writeObject(value.get_object(), depth);
    }
    return true;
  }

 private:
  void quote() {
    if constexpr (kEscaped) out_.append("\\\"");
    else out_.push_back('"');
  }

  void writeString(json::string_view s) {
    quote();
    appendStringBody<kEscaped>(std::string_view(s.data(), s.size()), out_);
    quote();
  }

  void newline(std::size_t depth) {
    if constexpr (kEscaped) out_.append("\\n");
    if constexpr (kPretty) out_.fill(2 * depth, ' ');
  }

  bool writeArray(const json::array& array, std::size_t depth) {
    out_.push_back('[');
    bool first = true;
    for (const auto& element : array) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      if (!write(element, depth + 1)) return false;
    }
    if (!array.empty()) newline(depth);
    out_.push_back(']');
    return true;
  }

  bool writeObject(const json::object& object, std::size_t depth) {
    out_.push_back('{');
    bool first = true;
    for (const auto& member : object) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      writeString(member.key());
      out_.append(kPretty ? ": " : ":");
      if (!write(member.value(), depth + 1)) return false;
    }
    if (!object.empty()) newline(depth);
    out_.push_back('}');
    return true;
  }

  Sink& out_;
  JsonError* error_;
};

template <Layout L, typename Root>
bool writeJson(const Root& root, std::string& out, JsonError* error) {
  StringSink sink{out};
  if constexpr (std::is_same_v<Root, json::object>) {
    return Writer<L, StringSink>(sink, error).write(root);
  } else {
    return Writer<L, StringSink>(sink, error).write(root, 0);
  }
}

}  // namespace

void appendEscapedJsonString(std::string_view text, std::string& out) {
  StringSink sink{out};
  appendStringBody<false>(text, sink);
}

void appendEscapedJsonString(std::string_view text, BlockText& out) { appendStringBody<false>(text, out); }

bool appendCompactJson(const json::value& value, std::string& out, JsonError* error) {
  return writeJson<Layout::compact>(value, out, error);
}

bool appendCompactJson(const json::object& object, std::string& out, JsonError* error) {
  return writeJson<Layout::compact>(object, out, error);
}

bool jsonCanBeWritten(const json::value& value, JsonError* error) {
  switch (value.kind()) {
    case json::kind::double_:
      if (std::isfinite(value.get_double())) return true;
      if (error) *error = nonFiniteNumber();
      return false;
    case json::kind::array:
      return std::all_of(value.get_array().begin(), value.get_array().end(),
                         [error](const json::value& element) { return jsonCanBeWritten(element, error); });
    case json::kind::object:
      return std::all_of(value.get_object().begin(), value.get_object().end(),
                         [error](const json::key_value_pair& member) { return jsonCanBeWritten(member.value(), error); });
    default: return true;
  }
}

void appendCompactJson(const json::value& value, BlockText& out) {
  Writer<Layout::compact, BlockText>(out, nullptr).write(value, 0);
}

bool appendPrettyJsonEscaped(const json::value& value, std::string& out, JsonError* error) {
  return writeJson<Layout::prettyEscaped>(value, out, error);
}

namespace {

// A line break inside the escaped pretty text and the indentation of the deepest line, so that
// every line break is one copy.
constexpr std::size_t kMaxIndent = 2 * (kMaxJsonDepth + 1);
constexpr auto kEscapedLineBreaks = [] {
  std::array<char, 2 + kMaxIndent> text{};
  text[0] = '\\';
  text[1] = 'n';
  for (std::size_t i = 2; i < text.size(); ++i) text[i] = ' ';
  return text;
}();

// The memory of the largest held text, kept for the next one: back-to-back large replies then
// write into memory the process already has, where fresh memory would cost a fault for every
// page of it. Given back by releaseHeldTextMemory.
struct SpareMemory {
  std::mutex mutex;
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

SpareMemory& spareMemory() {
  static SpareMemory spare;
  return spare;
}

// Text made now and written later, in one block of memory as large as the text is expected to
// be (or the spare memory, when that is larger), which leaves uncopied when it is written. The
// text is discarded when it does not fit the block, when memory for the block is refused, or when
// it will not be shown: what was held is freed and the rest of the writing does nothing.
class HeldText {
 public:
  explicit HeldText(std::size_t expectedSize) : size_(expectedSize) {}
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;
  ~HeldText() { giveBack(); }

  void append(const char* p, std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - cur_) && !begin(n)) return;
    copy(cur_, p, n);
    cur_ += n;
  }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  // For a text of which kPaddedBytes can be read whatever `n` is: a short one is copied as one
  // block of that fixed size, of which only `n` bytes count.
  static constexpr std::size_t kPaddedBytes = 32;
  void appendPadded(const char* p, std::size_t n) {
    if (n <= kPaddedBytes && kPaddedBytes <= static_cast<std::size_t>(end_ - cur_)) {
      std::memcpy(cur_, p, kPaddedBytes);
      cur_ += n;
      return;
    }
    append(p, n);
  }
  void push_back(char c) {
    if (cur_ == end_ && !begin(1)) return;
    *cur_++ = c;
  }
  void fill(std::size_t n, char c) {
    if (n > static_cast<std::size_t>(end_ - cur_) && !begin(n)) return;
    std::memset(cur_, c, n);
    cur_ += n;
  }

  void discard() {
    giveBack();
    cur_ = end_ = scratch_;
    discarded_ = true;
  }
  bool discarded() const { return discarded_; }

  std::string_view text() const { return {block_.get(), static_cast<std::size_t>(cur_ - block_.get())}; }
  // How much of the block the text fills so far, and how large it is.
  std::size_t written() const { return block_ ? static_cast<std::size_t>(cur_ - block_.get()) : 0; }
  std::size_t capacity() const { return size_; }

 private:
  // Most of what is written comes in runs of a few bytes, which are copied here without a call.
  static void copy(char* to, const char* from, std::size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  // Called when `n` more bytes do not fit: the first time, the block is made. Kept out of line,
  // so that what each write does inline stays small.
  [[gnu::noinline]] bool begin(std::size_t n) {
    if (!block_ && !discarded_ && makeBlock() && n <= size_) return true;
    if (!discarded_) discard();
    // What is written after the text has been discarded goes nowhere: into a little scratch
    // memory, over and over, so that it costs no more than writing does.
    cur_ = scratch_;
    end_ = scratch_ + sizeof scratch_;
    return n <= sizeof scratch_;
  }

  bool makeBlock() {
    {
      SpareMemory& spare = spareMemory();
      std::lock_guard lock(spare.mutex);
      if (spare.size >= size_) {
        block_ = std::move(spare.data);
        size_ = spare.size;
        spare.size = 0;
      }
    }
    // Refused, the text is not held; the caller has a way that needs no such block.
    if (!block_) {
      block_.reset(new (std::nothrow) char[size_]);
      if (!block_) return false;
      preferLargePages(block_.get(), size_);
    }
    cur_ = block_.get();
    end_ = cur_ + size_;
    return true;
  }

  void giveBack() {
    if (!block_) return;
    SpareMemory& spare = spareMemory();
    std::lock_guard lock(spare.mutex);
    if (size_ > spare.size) {
      spare.data = std::move(block_);
      spare.size = size_;
    }
    block_.reset();
  }

  std::unique_ptr<char[]> block_;  // made at the first write
  std::size_t size_;
  char scratch_[4096];
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool discarded_ = false;
};

// What a reading pass over a JSON text found, besides the text it wrote.
struct TextFacts {
  // Set when the text cannot be read: exactly what parseJsonContainer reports for it.
  std::optional<JsonError> readError;
  // Some object repeats a key. The value model keeps only the last value, at the first key's
  // place, which a pass over the text cannot write: such a text is written through the model.
  bool repeatsKey = false;
  // The writer would refuse a value (a number that is not finite).
  std::optional<JsonError> writeError;
  std::optional<json::value> watchedMember;  // as PreparedReplyText::watchedMember
};

// Objects with up to this many keys are checked for a repeated key by a plain scan; larger
// ones by a set.
constexpr std::size_t kKeysScannedInPlace = 16;

// How often a checking pass compares the length of its text with how far it has read.
constexpr std::size_t kLengthCheckBytes = 1 << 20;

// One open container of the text a handler reads.
struct HandlerLevel {
  bool isObject;
  std::size_t count;   // members or elements written so far
  std::size_t keyStart;  // where an object's keys begin in keys_
  };

// Receives the reader's events and writes the escaped pretty text as they come, the same text
// that Writer<Layout::prettyEscaped> writes for the value the events build. A checking pass
// (kCheck) writes it into a HeldText, gathering the TextFacts as it goes, and discards it as soon
// as it knows that it will not be shown; a writing pass reads a text already checked.
template <typename Sink, bool kCheck>
class PrettyEscapedHandler {
 public:
  // The value model's own limits, so that the same texts are refused.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  PrettyEscapedHandler(std::string_view text, Sink& out, std::vector<HandlerLevel>& levels, std::string_view watchedKey,
                       TextFacts& result)
      : text_(text), out_(out), levels_(levels), watchedKey_(watchedKey), result_(result) {}

  bool rootIsContainer() const { return rootIsContainer_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    beginContainer();
    out_.push_back('{');
    levels_.push_back(HandlerLevel{true, 0, keys_.size()});
    return true;
  }

  bool on_object_end(std::size_t, boost::system::error_code&) {
    endContainer('}');
    return true;
  }

  bool on_array_begin(boost::system::error_code&) {
    beginContainer();
    out_.push_back('[');
    levels_.push_back(HandlerLevel{false, 0, keys_.size()});
    return true;
  }

  bool on_array_end(std::size_t, boost::system::error_code&) {
    endContainer(']');
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!inKey_) beginKey();
    if constexpr (kCheck) keyText_.append(part.data(), part.size());
    if (writing()) appendStringBody<true>(std::string_view(part.data(), part.size()), out_);
    return true;
  }

  bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
    const bool inPieces = inKey_;
    if (!inKey_) beginKey();
    if (writing()) appendStringBody<true>(std::string_view(part.data(), part.size()), out_);
    out_.append("\\\": ");
    inKey_ = false;
    if constexpr (kCheck) {
      if (writing()) watchLength(part.data());
      std::string_view key(part.data(), part.size());
      if (inPieces) {
        keyText_.append(key);
        key = keyText_;
      }
      noteKey(key);
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!inString_) beginString();
    if (kCheck && watching_) watchedText_.append(part.data(), part.size());
    if (writing()) appendStringBody<true>(std::string_view(part.data(), part.size()), out_);
    return true;
  }

  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!inString_) beginString();
    inString_ = false;
    if (writing()) appendStringBody<true>(std::string_view(part.data(), part.size()), out_);
    out_.append("\\\"");
    if (kCheck && watching_) {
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
    beginValue();
    if (writing()) appendInteger(number, out_);
    if (kCheck && watching_) watch(json::value(number));
    return true;
  }

  bool on_uint64(std::uint64_t number, json::string_view, boost::system::error_code&) {
    numberText_.clear();
    beginValue();
    if (writing()) appendInteger(number, out_);
    if (kCheck && watching_) watch(json::value(number));
    return true;
  }

  bool on_double(double parsed, json::string_view last, boost::system::error_code&) {
    // Read again from its text, to the nearest double, as the value model reads it.
    const double number = nearestDouble(numberText_, std::string_view(last.data(), last.size()), parsed);
    beginValue();
    // A writing pass meets finite numbers only: its text has been checked.
    if constexpr (kCheck) {
      if (!std::isfinite(number)) {
        if (!result_.writeError) result_.writeError = nonFiniteNumber();
        out_.discard();
      } else if (writing()) {
        appendDouble(number, out_, nullptr);
      }
      if (watching_) watch(json::value(number));
    } else {
      appendDouble(number, out_, nullptr);
    }
    return true;
  }

  bool on_bool(bool b, boost::system::error_code&) {
    beginValue();
    out_.append(b ? "true" : "false");
    if (kCheck && watching_) watch(json::value(b));
    return true;
  }

  bool on_null(boost::system::error_code&) {
    beginValue();
    out_.append("null");
    if (kCheck && watching_) watch(json::value(nullptr));
    return true;
  }

  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:

  // Every so often, where the reading has got to in the reply, known from a key read from the
  // reply as it stands: a text that is coming out much longer than the held block allows for
  // (deep nesting, whose indentation is most of it) is discarded then, rather than when it has
  // filled the block, so that little of the writing is wasted.
  void watchLength(const char* at) {
    const std::size_t written = out_.written();
    if (written < nextLengthCheck_) return;
    nextLengthCheck_ = written + kLengthCheckBytes;
    const std::less<const char*> before;
    if (before(at, text_.data()) || before(text_.data() + text_.size(), at)) return;
    const double shareRead = static_cast<double>(at - text_.data()) / static_cast<double>(text_.size());
    const double shareWritten = static_cast<double>(written) / static_cast<double>(out_.capacity());
    if (shareWritten > 1.25 * shareRead) out_.discard();
  }

  // Whether this pass still writes: a checking pass stops once its text has been discarded,
  // and what it writes from then on is only the little that costs less to write than to skip.
  bool writing() const {
    if constexpr (kCheck) {
      return !out_.discarded();
    } else {
      return true;
    }
  }

  void lineBreak(std::size_t depth) {
    if (!writing()) return;
    static_assert(kEscapedLineBreaks.size() >= HeldText::kPaddedBytes);
    if constexpr (std::is_same_v<Sink, HeldText>) {
      out_.appendPadded(kEscapedLineBreaks.data(), 2 + 2 * depth);
    } else {
      out_.append(kEscapedLineBreaks.data(), 2 + 2 * depth);
    }
  }

  // Before any value: in an array, the separator and the element's line.
  void beginValue() {
    if (levels_.empty()) return;
    HandlerLevel& level = levels_.back();
    if (level.isObject) return;  // the key has laid out the line
    if (level.count++ > 0) out_.push_back(',');
    lineBreak(levels_.size());
  }

  void beginContainer() {
    if (levels_.empty()) rootIsContainer_ = true;
    beginValue();
    if (kCheck && watching_) watch(json::value(nullptr));
  }

  void endContainer(char close) {
    const HandlerLevel level = levels_.back();
    levels_.pop_back();
    if (kCheck && level.isObject) {
      if (level.count > kKeysScannedInPlace) largeKeySets_[levels_.size()].clear();
      keys_.resize(level.keyStart);
    }
    if (level.count > 0) lineBreak(levels_.size());
    out_.push_back(close);
  }

  void beginKey() {
    HandlerLevel& level = levels_.back();
    if (level.count++ > 0) out_.push_back(',');
    lineBreak(levels_.size());
    out_.append("\\\"");
    inKey_ = true;
    if constexpr (kCheck) keyText_.clear();
  }

  // Records the key of the member just begun and notes whether its object has had it before.
  // A key is kept as a view into the reply text where the reader passed it from there, and as a
  // copy otherwise (a key with escapes, or in pieces).
  void noteKey(std::string_view key) {
    watching_ = levels_.size() == 1 && key == watchedKey_;
    if (watching_) watchedText_.clear();
    const std::less<const char*> before;
    if (before(key.data(), text_.data()) || before(text_.data() + text_.size(), key.data() + key.size())) {
      key = keyCopies_.emplace_back(key);
    }
    const HandlerLevel& level = levels_.back();
    const std::size_t depth = levels_.size() - 1;
    if (level.count <= kKeysScannedInPlace) {
      for (std::size_t i = level.keyStart; i < keys_.size(); ++i) {
        if (keys_[i] == key) noteRepeat();
      }
      keys_.push_back(key);
      return;
    }
    if (level.count == kKeysScannedInPlace + 1) {
      // Grown past a plain scan: its keys go into a set from here on.
      if (largeKeySets_.size() <= depth) largeKeySets_.resize(depth + 1);
      largeKeySets_[depth].insert(keys_.begin() + static_cast<std::ptrdiff_t>(level.keyStart), keys_.end());
    }
    if (!largeKeySets_[depth].insert(key).second) noteRepeat();
  }

  // The text will be written through the value model: what was written so far goes.
  void noteRepeat() {
    result_.repeatsKey = true;
    out_.discard();
  }

  void beginString() {
    beginValue();
    out_.append("\\\"");
    inString_ = true;
  }

  void watch(json::value value) {
    result_.watchedMember = std::move(value);
    watching_ = false;
  }

  std::string_view text_;  // the whole reply being read
  Sink& out_;
  std::vector<HandlerLevel>& levels_;  // the open containers, outermost first
  std::string_view watchedKey_;
  TextFacts& result_;
  std::vector<std::string_view> keys_;  // the keys of every open small object, outermost first
  std::vector<std::unordered_set<std::string_view>> largeKeySets_;  // by depth, for large objects
  std::deque<std::string> keyCopies_;   // keys that are not in the reply text as they read
  std::string keyText_;                 // a key that arrives in pieces
  std::string numberText_;              // a number that arrives in pieces
  std::string watchedText_;             // the watched member's string value as it arrives
  std::size_t nextLengthCheck_ = kLengthCheckBytes;
  bool rootIsContainer_ = false;
  bool inKey_ = false;
  bool inString_ = false;
  bool watching_ = false;  // the next value is the watched member's
};

// Reads `text` as parseJsonContainer reads it, with the handler of a checking or a writing pass.
template <typename Sink, bool kCheck>
void readWith(std::string_view text, Sink& out, std::vector<HandlerLevel>& levels, std::string_view watchedKey,
              TextFacts& result) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::basic_parser<PrettyEscapedHandler<Sink, kCheck>> parser(options, text, out, levels, watchedKey, result);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;  // what the value reader reports
  if (ec) {
    result.readError = JsonError{ec.value(), ec.message()};
  } else if (!parser.handler().rootIsContainer()) {
    result.readError = JsonError{0, kNotAContainer};
  }
}

// How long the escaped pretty text of a reply is expected to be at most, to hold it: a compact
// reply of small records comes out about twice as long. A deeply nested one, whose indentation
// makes most of its text, comes out much longer and is not held.
std::size_t expectedTextSize(std::string_view reply) {
  return std::max<std::size_t>(reply.size() * 2 + reply.size() / 4, 64 << 10);
}

}  // namespace

struct PreparedReplyText::Text {
  explicit Text(std::size_t expectedSize) : held(expectedSize) {}
  HeldText held;
  // The text of a reply that repeats a key, made through the value model.
  std::optional<std::string> modelText;
  // Set when the text is not held (longer than expected, or memory ran short): it is written
  // from the reply itself, read once more as it goes out, which needs no memory in proportion
  // to it.
  std::optional<std::string_view> reply;
  mutable std::vector<HandlerLevel> levels;  // room for the deepest text, so writing never allocates
};

void releaseHeldTextMemory() {
  SpareMemory& spare = spareMemory();
  std::unique_ptr<char[]> released;
  std::lock_guard lock(spare.mutex);
  released = std::move(spare.data);
  spare.size = 0;
}

PreparedReplyText::PreparedReplyText() = default;
PreparedReplyText::PreparedReplyText(PreparedReplyText&&) noexcept = default;
PreparedReplyText& PreparedReplyText::operator=(PreparedReplyText&&) noexcept = default;
PreparedReplyText::~PreparedReplyText() = default;

PreparedReplyText prepareReplyText(std::string_view reply, std::string_view watchedKey) {
  PreparedReplyText result;
  TextFacts facts;
  auto text = std::make_unique<PreparedReplyText::Text>(expectedTextSize(reply));
  {
    std::vector<HandlerLevel> levels;
    readWith<HeldText, true>(reply, text->held, levels, watchedKey, facts);
  }
  result.readError = std::move(facts.readError);
  result.watchedMember = std::move(facts.watchedMember);
  if (result.readError) return result;

  if (facts.repeatsKey) {
    // The value model decides which of the repeated values stays, and where.
    JsonError failure;
    const std::optional<json::value> value = parseJsonContainer(reply, &failure);
    std::string modelText;
    if (!value || !appendPrettyJsonEscaped(*value, modelText, &failure)) {
      result.writeError = std::move(failure);
      return result;
    }
    text->modelText = std::move(modelText);
  } else if (facts.writeError) {
    result.writeError = std::move(facts.writeError);
    return result;
  } else if (text->held.discarded()) {
    text->levels.reserve(kMaxJsonDepth + 1);
    text->reply = reply;
  }
  result.text_ = std::move(text);
  return result;
}

void PreparedReplyText::writeTo(BlockText& out) const {
  if (text_->modelText) {
    out.append(*text_->modelText);
    return;
  }
  if (!text_->reply) {
    out.append(text_->held.text());
    return;
  }
  TextFacts ignored;
  text_->levels.clear();
  readWith<BlockText, false>(*text_->reply, out, text_->levels, {}, ignored);
}

}  // namespace revozo
