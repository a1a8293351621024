#include "dorv/edge/secrets/native_backend.hpp"

#include <atomic>

#include "dorv/common/json.hpp"
#include "dorv/common/sha256.hpp"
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

// Steps of the read that run on the blocking pool: the keychain call and the entry's text.
Result<std::string> read_field_blocking(const std::string& service, const std::string& identifier,
                                        const std::string& field) {
  auto text = keychain_read(service, native_vault_account(identifier));
  if (!text) return fail(msg::kUnavailable);
  if (!*text) return fail(msg::kAbsent);
  if ((*text)->size() > kMaxNativeSecretBytes) return fail(msg::kStoredSize);
  // A repeated key keeps its later value (the lenient parse); trailing text is refused.
  auto json = parse_json(**text);
  if (!json || !json->is_object()) return fail(msg::kInvalidData);
  for (const auto& [key, value] : json->items())
    if (!value.is_string()) return fail(msg::kInvalidData);
  auto found = json->find(field);
  if (found == json->end()) return fail(msg::kFieldAbsent);
  return found->get<std::string>();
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

Result<std::string> encode_native_values(const std::map<std::string, std::string>& values) {
  Json object = Json::object();
  for (const auto& [name, value] : values) object[name] = value;
  try {
    return object.dump();  // strict: text that is not UTF-8 fails instead of being replaced
  } catch (const Json::exception&) {
    return fail(msg::kEncode);
  }
}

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
