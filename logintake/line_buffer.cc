// The line buffer's search for newlines and its memory.
#include "logintake/line_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace logintake {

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
