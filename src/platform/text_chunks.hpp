// Text built in blocks of bounded size. It grows without ever being moved or copied, a large
// text needs no single large allocation (so the blocks come from the warm heap rather than
// fresh mappings), and it goes out as the pieces of one gathered write.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_function.hpp"

namespace revozo {

class TextChunks {
 public:
  // Blocks after the first hold this much.
  static constexpr std::size_t kChunkBytes = 1 << 20;

  // `expectedSize` sizes the first block (up to kChunkBytes), so that a small text takes one
  // small block.
  explicit TextChunks(std::size_t expectedSize = 0);
  TextChunks(TextChunks&& other) noexcept;
  TextChunks& operator=(TextChunks&& other) noexcept;
  TextChunks(const TextChunks&) = delete;
  TextChunks& operator=(const TextChunks&) = delete;

  void append(const char* p, std::size_t n) {
    if (n <= static_cast<std::size_t>(end_ - cur_)) {
      std::memcpy(cur_, p, n);
      cur_ += n;
    } else {
      appendSlow(p, n);
    }
  }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) {
    if (cur_ != end_) {
      *cur_++ = c;
    } else {
      appendSlow(&c, 1);
    }
  }
  void fill(std::size_t n, char c);

  // Empties the text, keeping the first block.
  void clear();

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The text in order, as views into the blocks; valid until the text next changes.
  std::vector<std::string_view> pieces() const;
  // The whole text in one string.
  std::string str() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;  // for every block but the last, whose end is cur_
  };

  void appendSlow(const char* p, std::size_t n);
  void startChunk(std::size_t capacity);

  std::vector<Chunk> chunks_;
  char* cur_ = nullptr;  // the next byte of the last block
  char* end_ = nullptr;  // the end of the last block
};

// Text that is not kept: produced through a buffer of fixed size, each full buffer handed on as
// it fills and the rest by finish(). For text that goes out while it is still being made.
class FlushingText {
 public:
  using Flush = UniqueFunction<void(std::string_view)>;

  FlushingText(std::size_t bufferBytes, Flush flush);
  FlushingText(const FlushingText&) = delete;
  FlushingText& operator=(const FlushingText&) = delete;

  void append(const char* p, std::size_t n) {
    if (n <= static_cast<std::size_t>(end_ - cur_)) {
      std::memcpy(cur_, p, n);
      cur_ += n;
    } else {
      appendSlow(p, n);
    }
  }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) {
    if (cur_ == end_) handOn();
    *cur_++ = c;
  }
  void fill(std::size_t n, char c);

  // Hands on what the buffer still holds.
  void finish();
  // What the buffer holds and has not handed on; valid until the text next changes. A caller
  // may take it instead of calling finish(), and must then call discardPending().
  std::string_view pending() const { return std::string_view(buffer_.get(), static_cast<std::size_t>(cur_ - buffer_.get())); }
  void discardPending() { cur_ = buffer_.get(); }

 private:
  void appendSlow(const char* p, std::size_t n);
  void handOn();

  std::unique_ptr<char[]> buffer_;
  char* cur_;
  char* end_;
  Flush flush_;
};

}  // namespace revozo
