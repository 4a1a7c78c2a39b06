// Text that goes out while it is still being written: it is written into a buffer of fixed size,
// and each time the buffer is full its contents leave as one block. A text of any length thus
// needs no more memory than the buffer, and its first block can be on its way while the rest is
// still being made. A piece larger than the buffer, made elsewhere in advance, leaves as a block
// of its own, uncopied, after what the buffer holds. Not thread-safe; used by one writer
// at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace revozo {

class BlockText {
 public:
  // Receives each block in order; a block is only valid during the call. A block is at most
  // the buffer's size, except a large piece handed through whole.
  using SendBlock = std::function<void(std::string_view block)>;

  // `buffer` must outlive this text; `size` is at least 1.
  BlockText(char* buffer, std::size_t size, SendBlock send)
      : start_(buffer), cur_(buffer), end_(buffer + size), send_(std::move(send)) {}
  BlockText(const BlockText&) = delete;
  BlockText& operator=(const BlockText&) = delete;

  void append(const char* p, std::size_t n) {
    if (n <= static_cast<std::size_t>(end_ - cur_)) {
      copy(cur_, p, n);
      cur_ += n;
      return;
    }
    appendBeyondRoom(p, n);
  }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) {
    if (cur_ == end_) sendBlock();
    *cur_++ = c;
  }
  void fill(std::size_t n, char c) {
    while (n > 0) {
      if (cur_ == end_) sendBlock();
      const std::size_t room = std::min(n, static_cast<std::size_t>(end_ - cur_));
      std::memset(cur_, c, room);
      cur_ += room;
      n -= room;
    }
  }

  // Sends what the buffer holds as the last block, if anything.
  void finish() { sendBlock(); }

 private:
  // Most pieces of a JSON text are a few bytes long: those are copied with loads and stores of
  // fixed size, which overlap for the lengths between, instead of a call.
  static void copy(char* to, const char* from, std::size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      copyEnds<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
      copyEnds<std::uint32_t>(to, from, n);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }
  template <typename Word>
  static void copyEnds(char* to, const char* from, std::size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  }

  // Kept out of line, so that what each append does inline stays small.
  [[gnu::noinline]] void appendBeyondRoom(const char* p, std::size_t n) {
    if (n >= static_cast<std::size_t>(end_ - start_)) {
      sendBlock();
      send_(std::string_view(p, n));
      return;
    }
    while (n > 0) {
      if (cur_ == end_) sendBlock();
      const std::size_t room = std::min(n, static_cast<std::size_t>(end_ - cur_));
      std::memcpy(cur_, p, room);
      cur_ += room;
      p += room;
      n -= room;
    }
  }

  void sendBlock() {
    if (cur_ != start_) send_(std::string_view(start_, static_cast<std::size_t>(cur_ - start_)));
    cur_ = start_;
  }

  char* start_;
  char* cur_;
  char* end_;
  SendBlock send_;
};

}  // namespace revozo
