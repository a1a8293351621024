#include "dorv/edge/acp/line_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace dorv::edge::acp {
namespace {

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t whole_pages(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

void* new_mapping(std::size_t bytes) {
  return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Moves the mapping's pages to a larger place. The thread sanitizer does not see `mremap`: the
// old place would keep the history of this buffer's writes, and the next mapping put there (by
// another channel's buffer, on another thread) would seem to race with them. Its build copies.
void* grow_mapping(char* data, std::size_t size, std::size_t capacity, std::size_t wanted) {
#if defined(__SANITIZE_THREAD__)
  void* grown = new_mapping(wanted);
  if (grown == MAP_FAILED) return grown;
  std::memcpy(grown, data, size);
  ::munmap(data, capacity);
  return grown;
#else
  (void)size;
  return ::mremap(data, capacity, wanted, MREMAP_MAYMOVE);
#endif
}

}  // namespace

LineBuffer::~LineBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void LineBuffer::append(const char* data, std::size_t count) {
  if (count == 0) return;
  if (capacity_ - size_ < count) reserve(size_ + count);
  std::memcpy(data_ + size_, data, count);
  size_ += count;
}

void LineBuffer::reserve(std::size_t bytes) {
  // Doubling keeps the number of moves logarithmic; the room is only address space until written.
  std::size_t wanted = whole_pages(bytes > 2 * capacity_ ? bytes : 2 * capacity_);
  void* grown = data_ == nullptr ? new_mapping(wanted) : grow_mapping(data_, size_, capacity_, wanted);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
}

void LineBuffer::drop_pages(std::size_t from, std::size_t to) {
  const std::size_t first = whole_pages(from);
  const std::size_t end = (to < size_ ? to : size_) / page_size() * page_size();
  // Advice on a private anonymous mapping that cannot fail; the pages come back as zeros.
  if (first < end) ::madvise(data_ + first, end - first, MADV_DONTNEED);
}

void LineBuffer::clear(std::size_t keep) {
  size_ = 0;
  const std::size_t kept = whole_pages(keep);
  if (capacity_ <= kept) return;
  if (kept == 0) {
    ::munmap(data_, capacity_);
    data_ = nullptr;
  } else if (::munmap(data_ + kept, capacity_ - kept) != 0) {
    return;  // the tail's pages stay mapped: the room simply stays
  }
  capacity_ = kept;
}

}  // namespace dorv::edge::acp
