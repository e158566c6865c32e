// The bytes read of a file and not handed out yet, cut into lines. Reading appends to it; a
// complete line is handed out as a view into it (found inline: it is the path of every line); a
// last line without its "\n" is held, and searched for its newline only once however many reads it
// takes to complete. Knows nothing of files.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace logintake {

class LineBuffer {
 public:
  // Room for a read, in which the buffer grows by `block` at least: before it must grow, bytes
  // already handed out make way; past kShrinkAbove, a buffer a long line grew is given back once
  // that line has gone.
  static constexpr size_t kShrinkAbove = 1024 * 1024;

  explicit LineBuffer(size_t block) : block_(block) {}

  // Puts the next complete line, without its "\n", in `line`, valid until the next call of
  // anything but held(); false while no complete line is held. Bytes of a line being skipped are
  // not handed out.
  bool takeLine(std::string_view& line) {
    while (scanned_ < end_) {
      const void* newline = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_);
      if (newline == nullptr) return holdPartialLine();
      const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.data());
      line = std::string_view(buffer_.data() + begin_, at - begin_);
      begin_ = scanned_ = at + 1;
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      return true;
    }
    return false;
  }

  // Where the next read goes: at least `block` bytes, after what is held. When there is not memory
  // enough for that, the held line is dropped (`*dropped` tells its size, 0 otherwise), its rest is
  // skipped as it is read, and the room is that of a fresh buffer.
  std::span<char> room(size_t* dropped);
  // `n` bytes were read into room().
  void filled(size_t n) { end_ += n; }

  // Bytes held that belong to no complete line: the start of a line still being written.
  size_t held() const { return end_ - begin_; }
  // The bytes from now up to the next "\n" belong to a line that is not handed out: one the reading
  // started inside of.
  void skipToNextLine() { skipping_ = true; }
  // Forgets everything held, and the skipping; keeps the memory.
  void clear();
  // Forgets everything and gives the memory back.
  void release();

 private:
  // No newline in what is left: it is held, and not searched again. False.
  bool holdPartialLine() {
    // A line being skipped is not kept, however long it grows.
    if (skipping_) begin_ = end_;
    scanned_ = end_;
    return false;
  }

  size_t block_;
  // buffer_[begin_, end_) is held; no "\n" lies in [begin_, scanned_), so a held partial line is
  // never searched twice.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t scanned_ = 0;
  size_t end_ = 0;
  bool skipping_ = false;
};

}  // namespace logintake
