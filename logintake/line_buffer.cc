// The line buffer's search for newlines and its memory.
#include "logintake/line_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace logintake {

std::optional<std::string_view> LineBuffer::takeLine() {
  while (scanned_ < end_) {
    const void* newline = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_);
    if (newline == nullptr) {
      // A line being skipped is not kept, however long it grows.
      if (skipping_) begin_ = end_;
      scanned_ = end_;
      return std::nullopt;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.data());
    const std::string_view line(buffer_.data() + begin_, at - begin_);
    begin_ = scanned_ = at + 1;
    if (std::exchange(skipping_, false)) continue;
    return line;
  }
  return std::nullopt;
}

std::span<char> LineBuffer::room(size_t* dropped) {
  *dropped = 0;
  const size_t initial = 2 * block_;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    scanned_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  try {
    if (buffer_.size() > kShrinkAbove && end_ <= block_) {
      std::vector<char> smaller(initial);
      std::memcpy(smaller.data(), buffer_.data(), end_);
      buffer_.swap(smaller);
    }
    if (buffer_.size() - end_ < block_) {
      buffer_.resize(std::max({buffer_.size() * 2, end_ + block_, initial}));
    }
  } catch (const std::bad_alloc&) {
    *dropped = end_;
    begin_ = scanned_ = end_ = 0;
    skipping_ = true;
    // What is left after giving the line's memory back is enough for one block.
    std::vector<char>().swap(buffer_);
    buffer_.resize(initial);
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void LineBuffer::clear() {
  begin_ = scanned_ = end_ = 0;
  skipping_ = false;
}

void LineBuffer::release() {
  clear();
  std::vector<char>().swap(buffer_);
}

}  // namespace logintake
