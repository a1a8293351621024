// For tests and measurements: where a marker lies in a process's memory. A marker is made at
// run time and kept only masked (each byte XOR a mask), so that the search itself puts no
// plain copy of it in memory; the scan reads every readable mapping of the process through
// /proc/<pid>/mem (the caller's own, or another's where the kernel lets it).
#pragma once

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dorv::testing {

class MaskedMarker {
 public:
  static constexpr unsigned char kMask = 0x5a;

  // A random marker of `size` letters and digits.
  explicit MaskedMarker(std::size_t size = 40) {
    std::vector<unsigned char> random(size);
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (unsigned char r : random) masked_.push_back(static_cast<unsigned char>(kAlphabet[r % 62]) ^ kMask);
  }

  std::size_t size() const { return masked_.size(); }
  const std::vector<unsigned char>& masked() const { return masked_; }
  // Appends the plain marker to `out` (a buffer the caller wipes).
  template <class Text>
  void append_to(Text& out) const {
    for (unsigned char m : masked_) out += static_cast<char>(m ^ kMask);
  }
  // Whether `text` holds the marker (compared masked).
  bool found_in(std::string_view text) const {
    for (std::size_t i = 0; i + masked_.size() <= text.size(); ++i) {
      std::size_t k = 0;
      while (k < masked_.size() && (static_cast<unsigned char>(text[i + k]) ^ kMask) == masked_[k]) ++k;
      if (k == masked_.size()) return true;
    }
    return false;
  }

 private:
  std::vector<unsigned char> masked_;
};

struct MemoryHit {
  std::string where;  // the mapping's path (or kind) and the offset in it
  std::uintptr_t address = 0;
  // libcurl's serialized request line: "Bearer <marker>\r\n".
  bool libcurl_request = false;
  // Up to 32 bytes on each side of the marker, printable ASCII kept and the rest as '.', to
  // tell who holds the copy.
  std::string context;
};

namespace detail {
// AddressSanitizer's shadow memory (its x86-64 layout): terabytes of mostly untouched pages
// that hold none of the program's data; reading them would take hours.
inline bool is_sanitizer_shadow([[maybe_unused]] std::uintptr_t start, [[maybe_unused]] std::uintptr_t end) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uintptr_t kShadowBegin = 0x00007fff8000, kShadowEnd = 0x10007fff8000;
  return start >= kShadowBegin && end <= kShadowEnd;
#else
  return false;
#endif
}
}  // namespace detail

// Every place in the resident memory of `pid` (0: this process) where `marker` is. `writable_only`
// limits the scan to writable mappings (where data is; the program's code and read-only files
// cannot hold a value made at run time). `skip` names a mapping to leave out by its start.
inline std::vector<MemoryHit> find_in_process_memory(const MaskedMarker& marker, pid_t pid = 0,
                                                     bool writable_only = true, const void* skip = nullptr) {
  std::vector<MemoryHit> hits;
  const auto& masked = marker.masked();
  const std::size_t size = masked.size();
  constexpr std::size_t kChunk = 1 << 20;
  // The scan buffer is a mapping of its own, skipped by the scan.
  auto* buffer = static_cast<unsigned char*>(
      mmap(nullptr, kChunk + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (buffer == MAP_FAILED) return {MemoryHit{"mmap failed"}};
  const std::string proc = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    munmap(buffer, kChunk + size);
    return {MemoryHit{"cannot open " + proc + "/mem"}};
  }
  std::ifstream maps(proc + "/maps");
  std::vector<std::string> lines;
  for (std::string line; std::getline(maps, line);) lines.push_back(line);
  for (const auto& line : lines) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields, path);
    path.erase(0, std::min(path.size(), path.find_first_not_of(' ')));
    if (perms.size() < 2 || perms[0] != 'r' || (writable_only && perms[1] != 'w')) continue;
    if (path.find("[vvar") != std::string::npos || path.find("[vsyscall]") != std::string::npos) continue;
    const auto dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (pid == 0 && (start == reinterpret_cast<std::uintptr_t>(buffer) || start == reinterpret_cast<std::uintptr_t>(skip)))
      continue;
    if (detail::is_sanitizer_shadow(start, end)) continue;
    // Only resident pages (present in the page map): what a large reservation never touched
    // holds nothing, and reading it would only fill it with zero pages.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> runs;
    if (pagemap >= 0) {
      std::vector<std::uint64_t> entries(4096);
      for (std::uintptr_t base = start; base < end;) {
        const std::size_t count = std::min<std::size_t>(entries.size(), (end - base) / page);
        ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(base / page * 8));
        if (got <= 0) break;
        for (std::size_t k = 0; k < static_cast<std::size_t>(got) / 8; ++k) {
          if (!(entries[k] >> 63 & 1)) continue;
          const std::uintptr_t at = base + k * page;
          if (!runs.empty() && runs.back().second == at) {
            runs.back().second += page;
          } else {
            runs.emplace_back(at, at + page);
          }
        }
        base += static_cast<std::uintptr_t>(got) / 8 * page;
      }
    } else {
      runs.emplace_back(start, end);
    }
    for (const auto& [run_start, run_end] : runs) {
      std::size_t carried = 0;
      for (std::uintptr_t at = run_start; at < run_end; at += kChunk) {
        const std::size_t want = std::min<std::uintptr_t>(kChunk, run_end - at);
        ssize_t got = pread(mem, buffer + carried, want, static_cast<off_t>(at));
        if (got <= 0) break;
        const std::size_t filled = carried + static_cast<std::size_t>(got);
        for (std::size_t i = 0; i + size <= filled; ++i) {
          if ((buffer[i] ^ MaskedMarker::kMask) != masked[0]) continue;
          std::size_t k = 1;
          while (k < size && (buffer[i + k] ^ MaskedMarker::kMask) == masked[k]) ++k;
          if (k != size) continue;
          MemoryHit hit;
          hit.address = at - carried + i;
          std::ostringstream where;
          where << (path.empty() ? "[anonymous]" : path) << " +0x" << std::hex << (hit.address - start);
          hit.where = where.str();
          const bool bearer_before = i >= 7 && std::memcmp(buffer + i - 7, "Bearer ", 7) == 0;
          const bool line_end_after =
              i + size + 2 <= filled && buffer[i + size] == '\r' && buffer[i + size + 1] == '\n';
          hit.libcurl_request = bearer_before && line_end_after;
          auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.'; };
          for (std::size_t b = i >= 32 ? i - 32 : 0; b < i; ++b) hit.context += printable(buffer[b]);
          hit.context += "<marker>";
          for (std::size_t a = i + size; a < std::min(filled, i + size + 32); ++a) hit.context += printable(buffer[a]);
          hits.push_back(hit);
        }
        // The last bytes go again at the front, for a marker across two chunks.
        carried = std::min<std::size_t>(filled, size - 1);
        std::memmove(buffer, buffer + filled - carried, carried);
      }
    }
  }
  close(mem);
  if (pagemap >= 0) close(pagemap);
  explicit_bzero(buffer, kChunk + size);
  munmap(buffer, kChunk + size);
  return hits;
}

}  // namespace dorv::testing
