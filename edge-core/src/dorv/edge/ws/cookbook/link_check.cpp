#include "dorv/edge/ws/cookbook/link_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dorv/edge/ws/cookbook/codes.hpp"

namespace dorv::edge::ws::cookbook {
namespace {

std::unexpected<std::string> fail(std::string_view code) { return Err(std::string(code)); }

std::string with_path(Url url, std::vector<std::string> segments) {
  url.set_path_segments(std::move(segments));
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  return url.href();
}

}  // namespace

Result<CookbookLink> check_link_url(std::string_view link_url, const Identity& expected) {
  auto parsed = Url::parse(link_url);
  if (!parsed || !parsed->username().empty() || !parsed->password().empty()) {
    return fail(kInvalidConnection);
  }
  Url url = std::move(*parsed);

  const auto pairs = parse_form_urlencoded(url.query().value_or(""));
  const auto has_pair = [&](std::string_view name, std::string_view value) {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const auto& pair) { return pair.first == name && pair.second == value; });
  };
  if (!has_pair("device_id", expected.device_id)) return fail(kDeviceNotManageable);
  if (!has_pair("acp_manageable", "true")) return fail(kDeviceNotManageable);

  if (url.scheme() == "ws") {
    if (!url.host() || !url.host()->is_loopback()) return fail(kInvalidConnection);
    if (!url.set_scheme("http")) return fail(kInvalidConnection);
  } else if (url.scheme() == "wss") {
    if (!url.set_scheme("https")) return fail(kInvalidConnection);
  } else {
    return fail(kInvalidConnection);
  }

  // ws and wss are special schemes, so the path is a list of segments, never opaque.
  const auto& segments = url.path_segments();
  if (segments.empty() || segments.back() != "ws") return fail(kInvalidConnection);
  CookbookLink link;
  link.base_path.assign(segments.begin(), segments.end() - 1);
  auto api_path = link.base_path;
  api_path.emplace_back("api");
  link.api_base = with_path(url, std::move(api_path));

  std::string_view wanted = expected.api_url;
  while (!wanted.empty() && wanted.back() == '/') wanted.remove_suffix(1);
  if (link.api_base != wanted) return fail(kIdentityMismatch);
  link.service = std::move(url);
  return link;
}

std::string archive_url(const CookbookLink& link, const Start& start) {
  auto path = link.base_path;
  path.emplace_back("docs");
  path.emplace_back("cookbooks");
  path.push_back(fmt::format("{}-{}.zip", start.name, start.version));
  return with_path(link.service, std::move(path));
}

}  // namespace dorv::edge::ws::cookbook
