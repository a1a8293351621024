#include "dorv/edge/acp/catalog/package_versions.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <vector>

#include "dorv/common/json_push_parser.hpp"

namespace dorv::edge::acp {
namespace {

// Watches a document for the string at one path of member names (objects all the way down).
class PathPicker final : public JsonEvents {
 public:
  explicit PathPicker(std::span<const std::string_view> path) : path_(path) {}

  // The last value found at the path when it was a string.
  const std::optional<std::string>& found() const { return found_; }

  Status begin_object() override { return open(true); }
  Status begin_array() override { return open(false); }
  Status end_object() override { return close(); }
  Status end_array() override { return close(); }
  Status key(std::string_view name) override {
    // Only an object on the path, at a depth within it, can lead further.
    key_matches_ = !on_path_.empty() && on_path_.back() && on_path_.size() <= path_.size() &&
                   name == path_[on_path_.size() - 1];
    // A later occurrence of a member on the path replaces whatever an earlier one held.
    if (key_matches_) found_.reset();
    return {};
  }
  Status string(std::string_view text) override {
    if (at_target()) found_ = std::string(text);
    return {};
  }
  Status number(std::string_view) override { return other_scalar(); }
  Status boolean(bool) override { return other_scalar(); }
  Status null() override { return other_scalar(); }

 private:
  bool at_target() const { return key_matches_ && on_path_.size() == path_.size(); }

  Status open(bool object) {
    if (at_target()) found_.reset();  // the target is there, but not a string
    const bool leads_on = on_path_.empty() ? object : (key_matches_ && object && on_path_.size() < path_.size());
    on_path_.push_back(leads_on);
    key_matches_ = false;
    return {};
  }
  Status close() {
    on_path_.pop_back();
    key_matches_ = false;
    return {};
  }
  Status other_scalar() {
    if (at_target()) found_.reset();
    return {};
  }

  std::span<const std::string_view> path_;
  std::vector<bool> on_path_;  // per open container: whether it lies on the path
  bool key_matches_ = false;   // the current member's name is the path's next step
  std::optional<std::string> found_;
};

Result<std::string> fetch_version(const CatalogNetwork& network, std::string url,
                                  std::span<const std::string_view> path) {
  auto request = catalog_request(network, std::move(url));
  PathPicker picker(path);
  JsonPushParser parser(picker, kPackageAnswerMaxDepth);
  if (auto streamed = stream_catalog_answer(
          request, kPackageAnswerMaxBytes, [&](std::string_view piece) { return parser.feed(piece); },
          "registry", "decode registry answer");
      !streamed) {
    return Err(std::move(streamed).error());
  }
  if (auto finished = parser.finish(); !finished) return Err("decode registry answer: " + finished.error());
  if (!picker.found()) return Err("the registry answer carried no version");
  return *picker.found();
}

constexpr std::string_view kNpmVersionPath[] = {"version"};
constexpr std::string_view kPypiVersionPath[] = {"info", "version"};

}  // namespace

bool is_acceptable_release(std::string_view version) {
  if (version.empty() || version.front() < '0' || version.front() > '9') return false;
  char previous = '.';
  for (char c : version) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '+' && c != '-' && c != '.') return false;
    if (c == '.' && previous == '.') return false;  // an empty piece between dots
    previous = c;
  }
  return previous != '.';
}

Result<std::string> npm_latest_version(const CatalogNetwork& network, std::string_view registry_base,
                                       std::string_view package) {
  return fetch_version(network, fmt::format("{}/{}/latest", registry_base, package), kNpmVersionPath);
}

Result<std::string> pypi_latest_version(const CatalogNetwork& network, std::string_view index_base,
                                        std::string_view package) {
  return fetch_version(network, fmt::format("{}/pypi/{}/json", index_base, package), kPypiVersionPath);
}

}  // namespace dorv::edge::acp
