/*
 * Runs one general HTTP exchange for the brand web app and renders its reply as JSON.
 * brand_http_exchange checks the URL, method, client and headers in that order, stopping at the
 * first error. It then sends through a receiver whose head callback records the Content-Type and
 * whose body callback fills a BoundedBody capped at body_cap. The two reply builders render the
 * same BrandHttpReply, one as lossy text and one as base64 bytes.
 */
#include "brand/brand_http.hpp"

#include <fmt/format.h>

#include "brand/brand_net.hpp"
#include "brand/brand_policy.hpp"
#include "dorv/common/base64.hpp"
#include "dorv/common/utf8.hpp"

namespace dorv::app {

Result<BrandHttpReply> brand_http_exchange(const BrandHttpRequest& req, std::chrono::milliseconds time_limit,
                                           std::uint64_t body_cap) {
  auto gated = brand_url_gate(req.url);
  if (!gated) return Err(std::move(gated).error());
  auto method = brand_method(req.method);
  if (!method) return Err(std::move(method).error());
  auto client = brand_client();
  if (!client) return Err(std::move(client).error());
  auto lines = checked_headers(req.headers);
  if (!lines) return Err(fmt::format("brand_net: request failed: {}", lines.error()));

  BrandHttpCall call;
  call.method = std::move(*method);
  call.url = std::move(*gated);
  call.headers = std::move(*lines);
  call.body = req.body;
  // Only HEAD asks the client to expect no body.
  call.head_only = call.method == "HEAD";
  call.time_limit = time_limit;

  BrandHttpReply reply;
  BoundedBody body(body_cap);
  BrandReceiver receiver;
  // Capturing by reference is fine because both callbacks run inside send, while reply and body
  // are still alive; begin refuses a declared Content-Length above the cap before any body byte
  // arrives.
  receiver.on_head = [&](const BrandResponseHead& head) -> Status {
    reply.content_type = visible_header_value(head.header("Content-Type"));
    return body.begin(head);
  };
  receiver.on_body = [&](std::string_view piece) { return body.write(piece); };
  auto sent = (*client)->send(call, receiver);
  if (!sent) return Err(bounded_send_error(sent.error()));
  reply.status = sent->status;
  reply.body = body.take();
  return reply;
}

std::optional<std::string> visible_header_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    // Bytes 0x80 and above are refused whatever the sign of char: a negative char is below space,
    // and an unsigned one is above '~'.
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  return std::string(*value);
}

Json brand_http_text_reply(const BrandHttpReply& reply) {
  Json out = Json::object();
  out["status"] = reply.status;
  out["body"] = utf8_lossy(reply.body);
  return out;
}

Json brand_http_bytes_reply(const BrandHttpReply& reply) {
  Json out = Json::object();
  out["status"] = reply.status;
  // An absent or refused Content-Type becomes JSON null.
  out["content_type"] = reply.content_type ? Json(*reply.content_type) : Json(nullptr);
  out["body_b64"] = base64_encode(std::string_view(reply.body));
  return out;
}

}  // namespace dorv::app
