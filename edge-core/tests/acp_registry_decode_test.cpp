// Decoding the public ACP registry document: the records' rules (required, optional, null,
// skipped and repeated keys, the array form), trailing text and depth, and the same result
// whichever way the document is cut while it streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/edge/acp/catalog/registry.hpp"

namespace dorv::edge::acp {
namespace {

// A compact description of a decoded list, to compare with a table.
std::string summary(const AgentList& agents) {
  // Each agent becomes "id/name v=… d=… i=…", with "-" for an absent optional, then "
  // kind:package" and ",arg" for each argument, closed by ";", so a bare entry reads "a/A v=- d=-
  // i=-;". In the full entry, binary comes before npx although the document lists npx first, so
  // the expected text follows the order of the distribution container, not the document.
  std::string out;
  for (const auto& agent : agents) {
    out += agent.id + "/" + agent.name;
    out += " v=" + agent.version.value_or("-");
    out += " d=" + agent.description.value_or("-");
    out += " i=" + agent.icon.value_or("-");
    for (const auto& [kind, distribution] : agent.distribution) {
      out += " " + kind + ":" + distribution.package.value_or("-");
      for (const auto& arg : distribution.args) out += "," + arg;
    }
    out += ";";
  }
  return out;
}

// The summary, or "error: " and the error text without its position.
std::string decode(std::string_view document, std::size_t piece = 0) {
  RegistryDecoder decoder;
  Status fed;
  // A piece of 0 feeds the whole document in one call. Otherwise the document is fed in slices of
  // that size, the last one shorter: a 14-character document with pieces of 5 goes in as 5, 5 and
  // 4. The loop stops at the first feed that fails.
  if (piece == 0) {
    fed = decoder.feed(document);
  } else {
    for (std::size_t at = 0; fed && at < document.size(); at += piece) fed = decoder.feed(document.substr(at, piece));
  }
  // finish runs only when every feed succeeded. A feed's error becomes the result's error, so both
  // paths reach the same comparison.
  Result<AgentList> agents = fed ? decoder.finish() : Err(fed.error());
  if (agents) return summary(*agents);
  std::string error = agents.error();
  // Everything from " at line " on is cut, so each expected text holds without a position.
  // Positions are checked on their own in ErrorsSayWhere.
  if (auto at = error.find(" at line "); at != std::string::npos) error.resize(at);
  return "error: " + error;
}

struct Case {
  std::string_view name;
  std::string document;
  std::string expected;
};

// An empty expected text means a successful decode to an empty list. The array form is positional:
// an agent is id, name, version, description, icon and distribution (six elements, at least two of
// them present), and a registry is a single element holding the agents.
const Case kCases[] = {
    {"empty object", "{}", ""},
    {"empty list", R"({"agents":[]})", ""},
    {"full entry",
     R"({"version":"1.0.0","agents":[{"id":"codex-acp","name":"Codex","version":"0.4.1","description":"d",)"
     R"("icon":"https://i/x.svg","distribution":{"npx":{"package":"@a/codex-acp@0.4.1","args":["--x"]},)"
     R"("binary":{"args":[]}}}],"extensions":[{"deep":[1,{"x":null}]}]})",
     "codex-acp/Codex v=0.4.1 d=d i=https://i/x.svg binary:- npx:@a/codex-acp@0.4.1,--x;"},
    {"nulls read as absent", R"({"agents":[{"id":"a","name":"A","version":null,"description":null,"icon":null}]})",
     "a/A v=- d=- i=-;"},
    {"unknown keys skipped, even repeated", R"({"agents":[{"x":1,"id":"a","x":[2],"name":"A","y":{"z":{}}}],"k":1,"k":2})",
     "a/A v=- d=- i=-;"},
    {"later kind replaces earlier", R"({"agents":[{"id":"a","name":"A","distribution":{"npx":{"package":"p1"},"npx":{"package":"p2"}}}]})",
     "a/A v=- d=- i=- npx:p2;"},
    {"two entries with one id", R"({"agents":[{"id":"a","name":"first"},{"id":"a","name":"second"}]})",
     "a/first v=- d=- i=-;a/second v=- d=- i=-;"},
    {"array forms", R"([[["a","A","1.0",null,"i",{"uvx":["pkg",["-x"]]}],["b","B"]]])",
     "a/A v=1.0 d=- i=i uvx:pkg,-x;b/B v=- d=- i=-;"},
    {"array registry without agents", "[]", ""},
    {"white space around", " \n {\"agents\" : [ ] } \r\n\t", ""},
    {"missing id", R"({"agents":[{"name":"A"}]})", "error: missing field `id`"},
    {"missing name", R"({"agents":[{"id":"a"}]})", "error: missing field `name`"},
    {"id null", R"({"agents":[{"id":null,"name":"A"}]})", "error: invalid type: null, expected a string"},
    {"version a number", R"({"agents":[{"id":"a","name":"A","version":1}]})",
     "error: invalid type: integer `1`, expected a string"},
    {"icon a boolean", R"({"agents":[{"id":"a","name":"A","icon":true}]})",
     "error: invalid type: boolean `true`, expected a string"},
    {"description a float", R"({"agents":[{"id":"a","name":"A","description":1.5}]})",
     "error: invalid type: floating point `1.5`, expected a string"},
    {"duplicate agents", R"({"agents":[],"agents":[]})", "error: duplicate field `agents`"},
    {"duplicate id", R"({"agents":[{"id":"a","id":"b","name":"A"}]})", "error: duplicate field `id`"},
    {"duplicate package", R"({"agents":[{"id":"a","name":"A","distribution":{"npx":{"package":"p","package":"q"}}}]})",
     "error: duplicate field `package`"},
    {"duplicate args", R"({"agents":[{"id":"a","name":"A","distribution":{"npx":{"args":[],"args":[]}}}]})",
     "error: duplicate field `args`"},
    {"agents an object", R"({"agents":{}})", "error: invalid type: map, expected a sequence"},
    {"agents null", R"({"agents":null})", "error: invalid type: null, expected a sequence"},
    {"agent a string", R"({"agents":["a"]})", "error: invalid type: string \"a\", expected struct Agent"},
    {"distribution an array", R"({"agents":[{"id":"a","name":"A","distribution":[]}]})",
     "error: invalid type: sequence, expected a map"},
    {"arg a number", R"({"agents":[{"id":"a","name":"A","distribution":{"npx":{"args":[1]}}}]})",
     "error: invalid type: integer `1`, expected a string"},
    {"document a string", R"("x")", "error: invalid type: string \"x\", expected struct Registry"},
    {"agent array too short", R"({"agents":[["a"]]})", "error: invalid length 1, expected struct Agent with 6 elements"},
    {"agent array too long", R"({"agents":[["a","A",null,null,null,{},7]]})",
     "error: invalid length 7, expected struct Agent with 6 elements"},
    {"registry array too long", R"([[],1])", "error: invalid length 2, expected struct Registry with 1 elements"},
    {"trailing text", R"({"agents":[]} {})", "error: trailing characters"},
    {"trailing garbage after a valid entry", R"({"agents":[{"id":"a","name":"A"}]}x)", "error: trailing characters"},
    {"not JSON", "<html>", "error: expected value"},
    {"cut short", R"({"agents":[{"id":"a")", "error: EOF while parsing an object"},
};

TEST(AcpRegistryDecode, Table) {
  for (const auto& c : kCases) EXPECT_EQ(decode(c.document), c.expected) << c.name;
}

// Every case must give the table's result at each of these piece sizes, so a cut can fall
// anywhere, including inside a string, a key or a number. A piece of 1 feeds one character at a
// time.
TEST(AcpRegistryDecode, StreamedInPiecesGivesTheSameResult) {
  for (const auto& c : kCases) {
    for (std::size_t piece : {1, 2, 3, 5, 8, 13}) EXPECT_EQ(decode(c.document, piece), c.expected) << c.name << " / " << piece;
  }
}

TEST(AcpRegistryDecode, DepthIsBoundedAt128) {
  // The unknown member's value is skipped, yet still counts: 127 more arrays fit, 128 do not.
  auto nested = [](int arrays) {
    // nested(2) gives {"agents":[],"x":[[]]}. The outer object counts as a level of its own, in
    // addition to the arrays.
    return R"({"agents":[],"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_EQ(decode(nested(127)), "");
  EXPECT_EQ(decode(nested(128)), "error: recursion limit exceeded");
  // An unclosed run of 100,000 arrays fails with the depth error, not with "EOF while parsing", so
  // the bound is hit while the input is still being fed, before finish.
  EXPECT_EQ(decode("{\"x\":" + std::string(100'000, '[')), "error: recursion limit exceeded");
}

TEST(AcpRegistryDecode, ErrorsSayWhere) {
  auto agents = decode_acp_registry("{\"agents\":[\n{\"id\":\"a\"}\n]}");
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error(), "missing field `name` at line 2 column 10");
}

// Lookup is by exact, case-sensitive id. "Codex-acp" does not answer "codex-acp", and a prefix of
// an id does not match. When two entries share an id, the first one is returned. An empty id and
// an empty list both give nullptr.
TEST(AcpRegistryDecode, FindAgentIsTheFirstExactMatch) {
  auto agents = decode_acp_registry(
      R"({"agents":[{"id":"claude-acp","name":"one"},{"id":"claude-acp","name":"two"},{"id":"Codex-acp","name":"C"}]})");
  ASSERT_TRUE(agents);
  ASSERT_NE(catalog_find_agent(*agents, "claude-acp"), nullptr);
  EXPECT_EQ(catalog_find_agent(*agents, "claude-acp")->name, "one");
  EXPECT_EQ(catalog_find_agent(*agents, "codex-acp"), nullptr);
  EXPECT_EQ(catalog_find_agent(*agents, "claude-ac"), nullptr);
  EXPECT_EQ(catalog_find_agent(*agents, ""), nullptr);
  EXPECT_EQ(catalog_find_agent({}, "claude-acp"), nullptr);
}

}  // namespace
}  // namespace dorv::edge::acp
