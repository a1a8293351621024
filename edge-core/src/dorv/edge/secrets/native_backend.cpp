#include "dorv/edge/secrets/native_backend.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "dorv/common/json.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/config/maker.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/secrets/native.hpp"

namespace dorv::edge {

namespace msg = native_vault_messages;

namespace {

auto fail(std::string_view message) { return Err(std::string(message)); }

// The process-wide read limiter: a permit is taken without waiting and given back when its
// holder (the blocking work) is destroyed.
std::atomic<std::size_t> g_reads_in_flight{0};

class ReadPermit {
 public:
  static std::optional<ReadPermit> try_take() {
    std::size_t now = g_reads_in_flight.load();
    do {
      if (now >= kNativeReadPermits) return std::nullopt;
    } while (!g_reads_in_flight.compare_exchange_weak(now, now + 1));
    return ReadPermit();
  }
  ReadPermit(ReadPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ReadPermit& operator=(ReadPermit&&) = delete;
  ~ReadPermit() {
    if (held_) g_reads_in_flight.fetch_sub(1);
  }

 private:
  ReadPermit() = default;
  bool held_ = true;
};

// An entry's text as a JSON object of strings, parsed into wiping strings: a JSON document's
// strings (and its parser's scratch buffer) would be copies nobody wipes. Strict JSON; a
// repeated key keeps its later value; anything else (another value type, trailing text,
// invalid escapes or UTF-8) is none.
class SecretObjectParser {
 public:
  explicit SecretObjectParser(std::string_view text) : text_(text) {}

  std::optional<std::map<std::string, SecretString>> parse() {
    if (!is_valid_utf8(text_)) return std::nullopt;
    std::map<std::string, SecretString> out;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (;;) {
        SecretString key;
        if (!string(key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        SecretString value;
        if (!string(value)) return std::nullopt;
        out.insert_or_assign(std::string(key.view()), std::move(value));
        skip_space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skip_space();
      }
    }
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::optional<std::uint32_t> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }
  static void put_utf8(std::uint32_t cp, SecretString& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool string(SecretString& out) {
    if (!take('"')) return false;
    // The decoded text is never longer than the written one: reserved once, never regrown.
    std::size_t end = at_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    out.reserve(std::min(end, text_.size()) - at_);
    while (at_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return false;
          std::uint32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take('\\') || !take('u')) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          put_utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Steps of the read that run on the blocking pool: the keychain call and the entry's text.
Result<std::string> read_field_blocking(const std::string& service, const std::string& identifier,
                                        const std::string& field) {
  auto text = keychain_read(service, native_vault_account(identifier));
  if (!text) return fail(msg::kUnavailable);
  if (!*text) return fail(msg::kAbsent);
  struct WipeText {
    std::string& text;
    ~WipeText() { wipe_string(text); }
  } wipe_text{**text};
  if ((*text)->size() > kMaxNativeSecretBytes) return fail(msg::kStoredSize);
  // A repeated key keeps its later value (the lenient parse); trailing text is refused.
  auto values = SecretObjectParser(**text).parse();
  if (!values) return fail(msg::kInvalidData);
  auto found = values->find(field);
  if (found == values->end()) return fail(msg::kFieldAbsent);
  return std::string(found->second.view());
}

}  // namespace

Result<std::string> native_vault_service(const std::filesystem::path& directory) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(directory, ec);
  if (ec) return fail(msg::kHostDirectory);
  Sha256 digest;
  digest.update(canonical.native());
  return std::string(config::kMakerPrefix) + std::string(kNativeServiceInfix) + digest.hex_digest();
}

std::string native_vault_account(std::string_view identifier) {
  return std::string(kNativeAccountPrefix) + std::string(identifier);
}

Status OsNativeKeychain::store(std::string_view identifier, std::string_view text) {
  if (!keychain_store(service_, native_vault_account(identifier), text)) return fail(msg::kUnavailable);
  return {};
}

Status OsNativeKeychain::delete_entry(std::string_view identifier) {
  const std::string account = native_vault_account(identifier);
  if (!keychain_delete(service_, account)) return fail(msg::kUnavailable);
  // Some services answer a delete with success and keep the entry: look again.
  auto still = keychain_entry_exists(service_, account);
  if (!still || *still) return fail(msg::kDeleteUnconfirmed);
  return {};
}

// Written by hand rather than through a JSON document, whose strings would be copies nobody
// wipes; the same text as a compact dump. Strict: text that is not UTF-8 fails instead of
// being replaced.
Result<SecretString> encode_native_values(const std::map<std::string, SecretString>& values) {
  std::size_t size = 2;
  for (const auto& [name, value] : values) size += name.size() + value.size() + 8;
  SecretString out;
  out.reserve(size);  // escapes may still grow it once; the old buffer is wiped when freed
  out += '{';
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) out += ',';
    first = false;
    if (!append_json_string(name, out)) return fail(msg::kEncode);
    out += ':';
    if (!append_json_string(value.view(), out)) return fail(msg::kEncode);
  }
  out += '}';
  return out;
}

std::size_t native_reads_in_flight() { return g_reads_in_flight.load(); }

rt::Task<Result<std::string>> read_native_secret_field(std::filesystem::path host_directory, std::string locator,
                                                       std::string field) {
  auto permit = ReadPermit::try_take();
  if (!permit) co_return fail(msg::kReadBusy);
  auto identifier = parse_native_locator(locator);
  if (!identifier) co_return Err(std::move(identifier).error());
  auto service = native_vault_service(host_directory);
  if (!service) co_return Err(std::move(service).error());
  // The permit travels with the work: it is given back when the keychain call has returned,
  // whether or not anyone still waits for it.
  auto work = [permit = std::make_shared<ReadPermit>(std::move(*permit)), service = std::move(*service),
               identifier = std::move(*identifier), field = std::move(field)]() {
    return read_field_blocking(service, identifier, field);
  };
  try {
    co_return co_await rt::run_blocking(std::move(work));
  } catch (...) {
    co_return fail(msg::kStopped);
  }
}

}  // namespace dorv::edge
