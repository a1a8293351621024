// `LineBuffer`: the bytes of one incoming line while it is being read, grown in place.
//
// A `std::string` grows by copying into a buffer twice as large, so for a moment a line of n
// bytes holds 2n (the old buffer and the new one). This buffer lives in a private anonymous
// mapping that grows with `mremap`, which moves pages rather than copying them: a line costs
// its own size and no more. Shrinking unmaps the pages, so a large line's memory goes back to
// the system at once instead of staying in the reading thread's malloc arena.
//
// Room that was never written costs nothing resident, and so do the bytes of the line that a
// reader has let go of (`drop_pages`). Running out of memory throws
// `std::bad_alloc`, as a string would.
#pragma once

#include <cstddef>
#include <string_view>

namespace dorv::edge::acp {

class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer();

  void append(const char* data, std::size_t count);
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Gives back the memory of the whole pages within bytes [from, to) of the line; those bytes
  // read as zeros afterwards. For a reader done with them before the line ends.
  void drop_pages(std::size_t from, std::size_t to);
  // Empties the line and gives back all room beyond `keep` bytes (rounded up to whole pages).
  void clear(std::size_t keep);

 private:
  void reserve(std::size_t bytes);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // whole pages
};

}  // namespace dorv::edge::acp
