// Bytes of a secret (a password, a token, a keychain's text) held so that no copy outlives
// its use: every buffer the string ever had is zeroed before it goes back to the allocator,
// the short-string buffer inside the object is zeroed when the object dies or is moved from,
// and a std::string it is built from by move is zeroed too. The process is also kept out of
// core dumps and /proc/<pid>/mem (see `protect_process_memory`), so what is still live cannot
// be read by another process either.
//
// Use it for every variable that holds secret bytes; hand libraries a `view()` or `c_str()`
// for the length of one call. Copies into libraries' own memory (libcurl's header lists,
// OpenSSL's records) are theirs: wipe what the library lets you wipe (`wipe_slist`).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct curl_slist;

namespace dorv {

// Zeroes `size` bytes in a way the compiler may not drop.
void wipe_bytes(void* data, std::size_t size);
// Zeroes a std::string's whole buffer (up to its capacity) and empties it.
void wipe_string(std::string& text);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

class SecretString {
 public:
  using Buffer = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text.data(), text.size()) {}
  SecretString(const char* text) : SecretString(std::string_view(text)) {}                      // NOLINT
  SecretString(const std::string& text) : SecretString(std::string_view(text)) {}               // NOLINT
  // Takes the bytes and zeroes the source's buffer.
  SecretString(std::string&& text) : text_(text.data(), text.size()) { wipe_string(text); }    // NOLINT
  SecretString(const SecretString& other) = default;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const { return {text_.data(), text_.size()}; }
  const char* c_str() const { return text_.c_str(); }
  const char* data() const { return text_.data(); }
  char* data() { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void reserve(std::size_t n) { text_.reserve(n); }
  void resize(std::size_t n) { text_.resize(n); }
  SecretString& append(std::string_view more) {
    text_.append(more.data(), more.size());
    return *this;
  }
  SecretString& operator+=(std::string_view more) { return append(more); }
  SecretString& operator+=(char c) {
    text_.push_back(c);
    return *this;
  }
  // Zeroes the bytes (the whole buffer) and empties the string.
  void wipe() noexcept {
    wipe_bytes(text_.data(), text_.capacity() + 1);
    text_.clear();
  }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.view() == b.view(); }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const char* b) { return a.view() == std::string_view(b); }

 private:
  Buffer text_;
};

// Appends `text` as a JSON string (quotes included), written as a compact JSON dump writes
// it: '"', '\\' and control characters escaped (\b \f \n \r \t, else \u00XX), every other
// byte as it is. False, with nothing appended, when `text` is not UTF-8.
bool append_json_string(std::string_view text, SecretString& out);

// Zeroes every line of a libcurl header list, then frees it (for lists holding credentials).
void wipe_slist(curl_slist* list);

// Keeps this process's memory from other processes of the same user and out of core dumps
// (not dumpable: no core file, no ptrace attach, /proc/<pid>/mem closed to others). Called
// first thing at start; false (with errno) when the kernel refused.
bool protect_process_memory();

}  // namespace dorv
