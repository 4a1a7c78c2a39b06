// Text written into blocks of bounded size: kept as a list of blocks (TextChunks), or handed on
// block by block as it is made (FlushingText). Either way it is never moved or copied while it
// grows, and a large text needs no single large allocation, so its blocks come from the warm
// heap rather than fresh mappings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_function.hpp"

namespace revozo {

// The writing half shared by both: appends into the current block and asks Derived for the next
// one (Derived::nextBlock(), which leaves cur_ and end_ on an empty block) when it is full.
template <typename Derived>
class BlockText {
 public:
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
    if (cur_ == end_) static_cast<Derived*>(this)->nextBlock();
    *cur_++ = c;
  }
  void fill(std::size_t n, char c) {
    while (n > 0) {
      if (cur_ == end_) static_cast<Derived*>(this)->nextBlock();
      const std::size_t room = std::min(n, static_cast<std::size_t>(end_ - cur_));
      std::memset(cur_, c, room);
      cur_ += room;
      n -= room;
    }
  }

 protected:
  void appendSlow(const char* p, std::size_t n) {
    while (n > 0) {
      if (cur_ == end_) static_cast<Derived*>(this)->nextBlock();
      const std::size_t room = std::min(n, static_cast<std::size_t>(end_ - cur_));
      std::memcpy(cur_, p, room);
      cur_ += room;
      p += room;
      n -= room;
    }
  }

  char* cur_ = nullptr;  // the next byte of the current block
  char* end_ = nullptr;  // the end of the current block
};

// Text kept in blocks, and written out as the pieces of one gathered write.
class TextChunks : public BlockText<TextChunks> {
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

  // Empties the text, keeping the first block.
  void clear();

  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The text in order, as views into the blocks; valid until the text next changes.
  std::vector<std::string_view> pieces() const;
  // The whole text in one string.
  std::string str() const;

 private:
  friend class BlockText<TextChunks>;
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;  // for every block but the last, whose end is cur_
  };

  void nextBlock() { startChunk(kChunkBytes); }
  void startChunk(std::size_t capacity);

  std::vector<Chunk> chunks_;
};

// Text that is not kept: produced through a buffer of fixed size, each full buffer handed on as
// it fills and the rest by finish(). For text that goes out while it is still being made.
class FlushingText : public BlockText<FlushingText> {
 public:
  using Flush = UniqueFunction<void(std::string_view)>;

  FlushingText(std::size_t bufferBytes, Flush flush);
  FlushingText(const FlushingText&) = delete;
  FlushingText& operator=(const FlushingText&) = delete;

  // Hands on what the buffer still holds.
  void finish() { nextBlock(); }
  // What the buffer holds and has not handed on; valid until the text next changes. A caller
  // may take it instead of calling finish(), and must then call discardPending().
  std::string_view pending() const { return std::string_view(buffer_.get(), static_cast<std::size_t>(cur_ - buffer_.get())); }
  void discardPending() { cur_ = buffer_.get(); }

 private:
  friend class BlockText<FlushingText>;
  void nextBlock();

  std::unique_ptr<char[]> buffer_;
  Flush flush_;
};

}  // namespace revozo
