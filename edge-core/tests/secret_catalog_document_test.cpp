// The catalog document: what is read, what is refused, and the one canonical text written.
#include <gtest/gtest.h>

#include <string>

#include "dorv/edge/secrets/catalog_document.hpp"

namespace dorv::edge {
namespace {

// Written forms of one alias of each provider with every kind of grant.
constexpr std::string_view kCanonical =
    R"({"revision":"r1","aliases":[)"
    R"({"alias":"gh","provider":"native","locator":"native://0123456789abcdef0123456789abcdef",)"
    R"("fields":["token","user"],"usages":[)"
    R"({"kind":"http","origin":"https://api.example","methods":["GET"],"paths":["/v1"],)"
    R"("auth":{"mode":"bearer","field":"token"},"allow_private":false,"allowed_headers":[]},)"
    R"({"kind":"http","origin":"https://api.example","methods":["POST"],"paths":["/a","/b"],)"
    R"("auth":{"mode":"header","field":"token","name":"X-Key"},"allow_private":true,)"
    R"("allowed_headers":["X-Request-Id"],"ca_pem":"pem"},)"
    R"({"kind":"http","origin":"https://api.example","methods":["GET"],"paths":["/"],)"
    R"("auth":{"mode":"basic","field":"token","username_field":"user"},"allow_private":false,"allowed_headers":[]},)"
    R"({"kind":"browser","server":"pw","field":"token","origin":"https://login.example",)"
    R"("page_url":"https://login.example/in","submit_url":"https://login.example/go","form_selector":"form",)"
    R"("bindings":[{"field":"token","selector":"#p"}],"actions":[{"name":"next","selector":"#n"}],"allow_private":false}],)"
    R"("url":"https://example","label":"GitHub","account":null},)"
    R"({"alias":"op1","provider":"one_password","locator":"op://v/i","fields":["password"],)"
    R"("usages":[],"url":null,"label":null,"account":"me@example"}]})";

// Parses and writes back. A parse failure becomes "error: " plus the message, so a failing case
// shows the parser's complaint in the mismatch.
std::string rewrite(std::string_view text) {
  auto document = parse_catalog_document(text);
  if (!document) return "error: " + document.error();
  return catalog_document_text(document->revision, document->aliases);
}

// Each case is compared byte for byte, so member order, defaults and escaping are all fixed by
// these expectations.
TEST(SecretCatalogDocument, WritesTheCanonicalTextByteForByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"canonical reads back as itself", std::string(kCanonical), std::string(kCanonical)},
      {"empty catalog", R"({"aliases":[],"revision":"r"})", R"({"revision":"r","aliases":[]})"},
      {"defaults written, unknown members dropped, tags read last and written first",
       R"({"x":{"deep":[1,2]},"revision":"r","aliases":[{"fields":["t"],"locator":"l","provider":"native","alias":"a",)"
       R"("note":true,"usages":[{"paths":["/"],"methods":["GET"],"origin":"https://h",)"
       R"("auth":{"field":"t","name":"X-K","mode":"header"},"kind":"http"},)"
       R"({"bindings":[{"selector":"#p","field":"t"}],"form_selector":"f","submit_url":"s","page_url":"p",)"
       R"("origin":"o","field":"t","server":"pw","kind":"browser"}]}]})",
       R"({"revision":"r","aliases":[{"alias":"a","provider":"native","locator":"l","fields":["t"],"usages":[)"
       R"({"kind":"http","origin":"https://h","methods":["GET"],"paths":["/"],"auth":{"mode":"header","field":"t","name":"X-K"},)"
       R"("allow_private":false,"allowed_headers":[]},)"
       R"({"kind":"browser","server":"pw","field":"t","origin":"o","page_url":"p","submit_url":"s","form_selector":"f",)"
       R"("bindings":[{"field":"t","selector":"#p"}],"actions":[],"allow_private":false}],"url":null,"label":null,"account":null}]})"},
      {"absent usages and nulls",
       R"({"revision":"r","aliases":[{"alias":"a","provider":"one_password","locator":"op://x","fields":[],"url":null}]})",
       R"({"revision":"r","aliases":[{"alias":"a","provider":"one_password","locator":"op://x","fields":[],"usages":[],"url":null,"label":null,"account":null}]})"},
      {"escaping: quote, backslash and controls escaped, the rest as UTF-8",
       "{\"revision\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\\u00e9\\u2028\\ud83d\\ude00\",\"aliases\":[]}",
       "{\"revision\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\",\"aliases\":[]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.input), c.written) << c.name;
}

// Each case breaks one rule, and the error text must match exactly.
TEST(SecretCatalogDocument, RefusesWhatTheRecordsRefuse) {
  // A minimal alias; appending a member it already has produces a duplicate.
  const std::string alias = R"("alias":"a","provider":"native","locator":"l","fields":["t"])";
  const std::string http =
      R"("kind":"http","origin":"o","methods":[],"paths":[],"auth":{"mode":"bearer","field":"t"})";
  struct Case {
    std::string input;
    std::string error;
  };
  // Duplicates are refused at every level: top, alias, usage and auth. Unknown members inside an
  // http usage are refused with the list of allowed members, which leaves out `kind` because it is
  // read as the tag.
  const Case cases[] = {
      {R"({"revision":"r"})", "missing field `aliases`"},
      {R"({"revision":"r","aliases":[],"revision":"s"})", "duplicate field `revision`"},
      {"{\"revision\":\"r\",\"aliases\":[{" + alias + ",\"fields\":[]}]}", "duplicate field `fields`"},
      {"{\"revision\":\"r\",\"aliases\":[{" + alias + ",\"usages\":[{" + http + ",\"paths\":[]}]}]}",
       "duplicate field `paths`"},
      {"{\"revision\":\"r\",\"aliases\":[{" + alias + ",\"usages\":[{" + http + ",\"kind\":\"http\"}]}]}",
       "duplicate field `kind`"},
      {"{\"revision\":\"r\",\"aliases\":[{" + alias +
           R"(,"usages":[{"kind":"http","origin":"o","methods":[],"paths":[],"auth":{"mode":"bearer","field":"t","field":"u"}}]}]})",
       "duplicate field `field`"},
      {"{\"revision\":\"r\",\"aliases\":[{" + alias + ",\"usages\":[{" + http + ",\"x\":1}]}]}",
       "unknown field `x`, expected one of `origin`, `methods`, `paths`, `auth`, `allow_private`, "
       "`allowed_headers`, `ca_pem`"},
      {"{\"revision\":\"r\",\"aliases\":[{" + alias + R"(,"usages":[{"kind":"ftp"}]}]})",
       "unknown variant `ftp`, expected `http` or `browser`"},
      {"{\"revision\":\"r\",\"aliases\":[{" + alias + R"(,"usages":[{"origin":"o"}]}]})",
       "missing field `kind`"},
      {R"({"revision":"r","aliases":[{"alias":"a","provider":"vault","locator":"l","fields":[]}]})",
       "unknown variant `vault`, expected `native` or `one_password`"},
      {R"({"revision":1,"aliases":[]})", "invalid type: integer `1`, expected a string"},
  };
  // ASSERT rather than EXPECT, because error() is read only from a failed parse.
  for (const auto& c : cases) {
    auto document = parse_catalog_document(c.input);
    ASSERT_FALSE(document) << c.input;
    EXPECT_EQ(document.error(), c.error) << c.input;
  }
  // Trailing text and hostile nesting inside an ignored member: refused, no crash.
  EXPECT_FALSE(parse_catalog_document(R"({"revision":"r","aliases":[]} x)"));
  // A second document right after the first counts as trailing text.
  EXPECT_FALSE(parse_catalog_document(R"({"revision":"r","aliases":[]}{})"));
  // The ignored member "x" nests 500'000 arrays deep, about a megabyte of brackets.
  const std::size_t deep = 500'000;
  EXPECT_FALSE(parse_catalog_document(R"({"revision":"r","aliases":[],"x":)" +
                                      std::string(deep, '[') + std::string(deep, ']') + "}"));
  // Repeated ignored members, at the top and in an alias, are fine.
  EXPECT_TRUE(parse_catalog_document(
      "{\"x\":1,\"x\":2,\"revision\":\"r\",\"aliases\":[{" + alias + ",\"n\":1,\"n\":2}]}"));
}

// The reply is built with serialize_catalog_aliases after "revision". Its compact text must equal
// kCanonical, so the reply and the file spell aliases the same way.
TEST(SecretCatalogDocument, ReplyMemberMatchesTheFile) {
  auto document = parse_catalog_document(kCanonical);
  ASSERT_TRUE(document);
  Json reply = Json::object();
  reply["revision"] = document->revision;
  serialize_catalog_aliases(reply, document->aliases);
  EXPECT_EQ(to_compact(reply), kCanonical);

  // A clone is deep and equal.
  SecretAlias copy = clone_secret_alias(document->aliases[0]);
  // The clone compares equal to the original.
  EXPECT_EQ(copy, document->aliases[0]);
  // Clearing the clone's usages leaves the original alias "gh" with its four usages (three http,
  // one browser), so the clone shares none of them.
  copy.usages.clear();
  EXPECT_EQ(document->aliases[0].usages.size(), 4u);
}

}  // namespace
}  // namespace dorv::edge
