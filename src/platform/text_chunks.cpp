#include "platform/text_chunks.hpp"

#include <algorithm>

namespace revozo {

namespace {
constexpr std::size_t kSmallestChunk = 256;
}  // namespace

TextChunks::TextChunks(std::size_t expectedSize) {
  startChunk(std::clamp(expectedSize, kSmallestChunk, kChunkBytes));
}

TextChunks::TextChunks(TextChunks&& other) noexcept : chunks_(std::move(other.chunks_)) {
  cur_ = other.cur_;
  end_ = other.end_;
  other.chunks_.clear();
  other.cur_ = other.end_ = nullptr;
}

TextChunks& TextChunks::operator=(TextChunks&& other) noexcept {
  if (this != &other) {
    chunks_ = std::move(other.chunks_);
    cur_ = other.cur_;
    end_ = other.end_;
    other.chunks_.clear();
    other.cur_ = other.end_ = nullptr;
  }
  return *this;
}

void TextChunks::startChunk(std::size_t capacity) {
  if (!chunks_.empty()) chunks_.back().size = static_cast<std::size_t>(cur_ - chunks_.back().bytes.get());
  Chunk chunk;
  chunk.bytes.reset(new char[capacity]);  // not zeroed: only what is appended is ever read
  chunk.capacity = capacity;
  cur_ = chunk.bytes.get();
  end_ = cur_ + capacity;
  chunks_.push_back(std::move(chunk));
}

void TextChunks::clear() {
  if (chunks_.empty()) {
    startChunk(kSmallestChunk);
    return;
  }
  chunks_.resize(1);
  cur_ = chunks_[0].bytes.get();
  end_ = cur_ + chunks_[0].capacity;
}

std::size_t TextChunks::size() const {
  if (chunks_.empty()) return 0;
  std::size_t total = static_cast<std::size_t>(cur_ - chunks_.back().bytes.get());
  for (std::size_t i = 0; i + 1 < chunks_.size(); ++i) total += chunks_[i].size;
  return total;
}

std::vector<std::string_view> TextChunks::pieces() const {
  std::vector<std::string_view> result;
  result.reserve(chunks_.size());
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const std::size_t n =
        i + 1 < chunks_.size() ? chunks_[i].size : static_cast<std::size_t>(cur_ - chunks_[i].bytes.get());
    if (n > 0) result.emplace_back(chunks_[i].bytes.get(), n);
  }
  return result;
}

std::string TextChunks::str() const {
  std::string text;
  text.reserve(size());
  for (std::string_view piece : pieces()) text.append(piece);
  return text;
}

FlushingText::FlushingText(std::size_t bufferBytes, Flush flush)
    : buffer_(new char[std::max<std::size_t>(bufferBytes, 1)]), flush_(std::move(flush)) {
  cur_ = buffer_.get();
  end_ = cur_ + std::max<std::size_t>(bufferBytes, 1);
}

void FlushingText::nextBlock() {
  if (cur_ != buffer_.get()) flush_(std::string_view(buffer_.get(), static_cast<std::size_t>(cur_ - buffer_.get())));
  cur_ = buffer_.get();
}

}  // namespace revozo
