// What an acp_request's prompt becomes before any journal work: canonical content blocks, the
// text checkpoint the journal keeps, the content digest, and the emptiness rule.
#include <gtest/gtest.h>

#include "dorv/common/sha256.hpp"
#include "dorv/edge/ws/agents/prompt_request.hpp"

namespace dorv::edge::ws::agents {
namespace {

// Computes expected digests independently with the shared SHA-256, as a lowercase-hex string
// compared directly with the library's output.
std::string sha256_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

// On a read failure the test is marked failed and an empty PromptRequest is returned, so later
// expectations fail rather than the test crashing.
PromptRequest read(const char* text) {
  auto request = read_prompt_request(Json::parse(text), "r-1");
  EXPECT_TRUE(request) << text << ": " << (request ? "" : request.error().message);
  return request ? *request : PromptRequest{};
}

TEST(PromptBlocks, AreKeptInTheProtocolsMemberOrderWithoutUnknownMembers) {
  // Each pair is input then canonical output: unknown members ("extra", "x") and null optional
  // members ("uri" on an image) are dropped, and members are put in one fixed order per block
  // type, including inside annotations and resource.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"hi","type":"text","extra":1})", R"({"type":"text","text":"hi"})"},
      {R"({"_meta":{"k":1},"text":"hi","annotations":{"priority":0.5,"audience":["user"],"x":2},"type":"text"})",
       R"({"type":"text","annotations":{"audience":["user"],"priority":0.5},"text":"hi","_meta":{"k":1}})"},
      {R"({"mimeType":"image/png","type":"image","data":"AA==","uri":null})",
       R"({"type":"image","data":"AA==","mimeType":"image/png"})"},
      {R"({"type":"audio","mimeType":"audio/wav","data":"AA=="})", R"({"type":"audio","data":"AA==","mimeType":"audio/wav"})"},
      {R"({"uri":"file:///a","size":3,"name":"a","type":"resource_link","title":"A"})",
       R"({"type":"resource_link","name":"a","size":3,"title":"A","uri":"file:///a"})"},
      {R"({"type":"resource","resource":{"uri":"file:///a","text":"x","mimeType":"text/plain"}})",
       R"({"type":"resource","resource":{"mimeType":"text/plain","text":"x","uri":"file:///a"}})"},
      {R"({"type":"resource","resource":{"uri":"file:///b","blob":"AA=="}})",
       R"({"type":"resource","resource":{"blob":"AA==","uri":"file:///b"}})"},
  };
  for (const auto& [in, out] : cases) {
    auto block = read_prompt_block(Json::parse(in));
    ASSERT_TRUE(block) << in << ": " << block.error();
    EXPECT_EQ(to_compact(block->value), out);
  }
  // Each refusal names the first problem as an exact message; a resource needs text or blob
  // besides uri, so one with neither is refused for the missing blob.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"type":"resource","resource":{"uri":"file:///b"}})", "missing field `blob`"},
      {R"({"type":"resource_link","name":"a"})", "missing field `uri`"},
      {R"({"type":"text","text":"a","annotations":{"priority":"high"}})", "invalid type for `priority`"},
      {R"({"type":7})", "invalid type for `type`"},
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":"video"})", "unknown content block type `video`"},
  };
  for (const auto& [in, error] : refusals) {
    auto block = read_prompt_block(Json::parse(in));
    ASSERT_FALSE(block) << in;
    EXPECT_EQ(block.error(), error);
  }
}

TEST(PromptCheckpoint, TextStaysAndOtherBlocksBecomeDigestLines) {
  PromptRequest request = read(
      R"({"agent":"a","prompt":[{"type":"text","text":"a"},{"data":"AA==","type":"image","mimeType":"image/png"}]})");
  // The digest line hashes the block's canonical JSON, not the input, whose member order here
  // differs.
  const std::string image = R"({"type":"image","data":"AA==","mimeType":"image/png"})";
  EXPECT_EQ(prompt_checkpoint_text(request.blocks),
            "a\n[Attached content sha256:" + sha256_of(image) +
                "; available in the native ACP session, not in this text checkpoint]");
  const std::string json = prompt_blocks_json(request.blocks);
  EXPECT_EQ(json, R"([{"type":"text","text":"a"},)" + image + "]");
  // With a non-text block the content digest is the hash of the whole canonical blocks JSON;
  // text-only prompts have no digest, and text blocks are joined with newlines.
  EXPECT_EQ(prompt_content_digest(request.blocks, json), sha256_of(json));

  PromptRequest text_only = read(R"({"agent":"a","prompt":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})");
  EXPECT_EQ(prompt_checkpoint_text(text_only.blocks), "a\nb");
  EXPECT_EQ(prompt_content_digest(text_only.blocks, prompt_blocks_json(text_only.blocks)), std::nullopt);

  // A bare string prompt becomes a single text block with the same canonical form as an explicit
  // one.
  PromptRequest plain = read(R"({"agent":"a","prompt":"just text"})");
  EXPECT_EQ(prompt_blocks_json(plain.blocks), R"([{"type":"text","text":"just text"}])");
}

TEST(PromptRequestFields, ConversationContinuationAndAdmission) {
  // Without conversation_id the conversation is derived from the request id and is unnamed, so the
  // continuation is dropped; with neither admission_protocol nor issued_at_ms the timestamp stays
  // unset.
  PromptRequest derived = read(R"({"agent":"a","prompt":"x","continuation":{"c":1}})");
  EXPECT_EQ(derived.conversation, "request:r-1");
  EXPECT_FALSE(derived.named_conversation);
  EXPECT_FALSE(derived.continuation) << "ignored without a conversation";
  EXPECT_EQ(derived.issued_at_ms, std::nullopt);

  // With a named conversation a continuation that is present, even as null, is kept, and
  // issued_at_ms is read alongside admission_protocol 1.
  PromptRequest named = read(R"({"agent":"a","conversation_id":"c","prompt":"x","continuation":null,
                                 "admission_protocol":1,"issued_at_ms":1700000000000})");
  EXPECT_EQ(named.conversation, "c");
  ASSERT_TRUE(named.continuation);
  EXPECT_TRUE(named.continuation->is_null()) << "null counts as given";
  EXPECT_EQ(named.issued_at_ms, 1'700'000'000'000u);

  // A single non-text block is not empty; blank text around it does not matter.
  EXPECT_FALSE(prompt_is_empty(read(R"({"agent":"a","prompt":[{"type":"resource_link","name":"n","uri":"u"}]})").blocks));
  EXPECT_FALSE(prompt_is_empty(read(R"({"agent":"a","prompt":"\u2003x"})").blocks));
}

}  // namespace
}  // namespace dorv::edge::ws::agents
