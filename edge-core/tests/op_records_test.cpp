// The strict readers of `op`'s JSON output and the replies made from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/edge/secrets/op_records.hpp"

namespace dorv::edge {
namespace {

// Folds a reader's result into one string to compare: on failure the error text itself, on success
// a compact JSON array of each record's to_json form. A row's expect can therefore hold either,
// and an empty read gives "[]".
template <class T>
std::string reply_of(const Result<std::vector<T>>& read) {
  if (!read) return read.error();
  Json out = Json::array();
  for (const auto& record : *read) out.push_back(to_json(record));
  return to_compact(out);
}

// Like reply_of, but a successful read goes through write_op_accounts. The rows show it writes
// each account as id, email and url, taken from account_uuid, email and url.
std::string accounts_of(std::string_view output) {
  auto read = read_op_accounts(output);
  return read ? to_compact(write_op_accounts(*read)) : read.error();
}

// One case per row: what names the case in a failure message, output is the text `op` would print,
// and expect is compared whole.
struct Row {
  const char* what;
  std::string output;
  std::string expect;  // compact reply, or the error text
};

// The rows show the accounts reader keeps three listed members and skips all others, even nested
// or repeated ones. It refuses with kOpAccountMetadataInvalid a listed member given twice, a
// number or null where a string belongs, or anything but exactly one JSON array of objects. White
// space around the array is allowed.
TEST(OpRecords, Accounts) {
  const std::string bad(kOpAccountMetadataInvalid);
  const std::vector<Row> rows = {
      {"two accounts, extra members skipped",
       R"([{"url":"a.1password.com","email":"a@x","user_uuid":"U","account_uuid":"A1"},
           {"account_uuid":"A2","email":"b@x","url":"b.eu","extra":{"deep":[1,{"x":null}]}}])",
       R"([{"id":"A1","email":"a@x","url":"a.1password.com"},{"id":"A2","email":"b@x","url":"b.eu"}])"},
      {"empty", "[]\n", "[]"},
      {"white space around", " \n\t[]\r\n ", "[]"},
      {"no account_uuid", R"([{"url":"u","email":"e"}])", bad},
      {"a listed member twice", R"([{"url":"u","email":"e","account_uuid":"A","email":"f"}])", bad},
      {"an unlisted member twice", R"([{"url":"u","email":"e","account_uuid":"A","x":1,"x":2}])",
       R"([{"id":"A","email":"e","url":"u"}])"},
      {"a number for a string", R"([{"url":"u","email":5,"account_uuid":"A"}])", bad},
      {"null email", R"([{"url":"u","email":null,"account_uuid":"A"}])", bad},
      {"trailing text", R"([]x)", bad},
      {"two values", R"([] [])", bad},
      {"an object, not an array", R"({"url":"u"})", bad},
      {"an element that is no object", R"([1])", bad},
      {"not JSON", "You are not signed in", bad},
      {"empty output", "", bad},
  };
  // The row's what goes into the failure message, so a failing case is named among the many
  // checked in this one test.
  for (const Row& row : rows) EXPECT_EQ(accounts_of(row.output), row.expect) << row.what;
}

// Only id and name reach a vault's reply. Numbers, dates and counts beside them are dropped, while
// a missing, null, repeated or non-string id or name refuses the whole listing.
TEST(OpRecords, Vaults) {
  const std::string bad(kOpVaultMetadataInvalid);
  const std::vector<Row> rows = {
      {"as op prints them",
       R"([{"id":"v1","name":"Private","content_version":42,"created_at":"2023-01-02T03:04:05Z","items":3}])",
       R"([{"id":"v1","name":"Private"}])"},
      {"no name", R"([{"id":"v1"}])", bad},
      {"a null id", R"([{"id":null,"name":"n"}])", bad},
      {"id twice", R"([{"id":"a","name":"n","id":"b"}])", bad},
      {"an array for a name", R"([{"id":"a","name":["n"]}])", bad},
  };
  for (const Row& row : rows) EXPECT_EQ(reply_of(read_op_vaults(row.output)), row.expect) << row.what;
}

TEST(OpRecords, ItemsAndTheirWebOrigin) {
  const std::string bad(kOpItemMetadataInvalid);
  // The urls argument is raw text spliced in after category, so an empty string means the item has
  // no urls member at all.
  auto item = [](const std::string& urls) {
    return R"([{"id":"i","title":"T","category":"LOGIN")" + urls + "}]";
  };
  // The url argument is raw JSON: "null", or a quoted string with its quotes.
  auto reply = [](const std::string& url) {
    return R"([{"id":"i","title":"T","category":"LOGIN","url":)" + url + "}]";
  };
  const std::vector<Row> rows = {
      {"no urls", item(""), reply("null")},
      {"empty urls", item(R"(,"urls":[])"), reply("null")},
      {"null urls", item(R"(,"urls":null)"), bad},
      {"urls not an array", item(R"(,"urls":{"href":"https://a"})"), bad},
      {"the primary app link wins and is no web address",
       item(R"(,"urls":[{"href":"https://a.example"},{"href":"androidapp://com.x","primary":true}])"), reply("null")},
      {"the primary one", item(R"(,"urls":[{"href":"https://a.example"},{"href":"https://b.example/x","primary":true}])"),
       reply(R"("https://b.example")")},
      {"unmarked: the first", item(R"(,"urls":[{"href":"http://a.example:8080/p","primary":false},{"href":"https://b"}])"),
       reply(R"("http://a.example:8080")")},
      {"user, path, query and fragment dropped",
       item(R"(,"urls":[{"label":"website","primary":true,"href":"https://user:pw@Mail.Example.COM:8443/in?x=1#t"}])"),
       reply(R"("https://mail.example.com:8443")")},
      {"the default port dropped", item(R"(,"urls":[{"href":"https://a.example:443/"}])"), reply(R"("https://a.example")")},
      {"not a URL", item(R"(,"urls":[{"href":"not a url"}])"), reply("null")},
      {"ftp", item(R"(,"urls":[{"href":"ftp://files.example"}])"), reply("null")},
      {"an IPv6 host", item(R"(,"urls":[{"href":"http://[::1]:81/"}])"), reply(R"("http://[::1]:81")")},
      {"primary not a boolean", item(R"(,"urls":[{"href":"https://a","primary":"yes"}])"), bad},
      {"an url without href", item(R"(,"urls":[{"label":"x"}])"), bad},
      {"no category", R"([{"id":"i","title":"T"}])", bad},
      {"vault and other members skipped",
       R"([{"id":"i","title":"T","version":3,"vault":{"id":"v","name":"n"},"category":"LOGIN","last_edited_by":"U"}])",
       reply("null")},
  };
  for (const Row& row : rows) EXPECT_EQ(reply_of(read_op_items(row.output)), row.expect) << row.what;
}

// The section argument is raw text placed inside the field object, such as
// `,"section":{"id":"s1"}`. An empty string means the field has no section member.
std::string field(const std::string& id, const std::string& section = "") {
  return R"({"id":")" + id + R"(","type":"STRING","label":"L")" + section + "}";
}

std::string item_of(const std::vector<std::string>& fields) {
  std::string out = R"({"id":"i","title":"T","fields":[)";
  // The separator is "," for every field but the first, so the array never starts with a comma.
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out + "]}";
}

// A field's identifier is its id, prefixed with "section id/" when the field has a section. The
// section's label, if any, becomes the reply's section, otherwise null. Per the rows, an id that
// is empty, all spaces, ".", "..", or holds "/", ":", "?" or non-ASCII bytes is invalid. So is one
// over 256 bytes. A joined identifier of 200+1+55 = 256 bytes passes, while 200+1+100 = 301 bytes
// is refused as ambiguous, not invalid. At most 256 fields are allowed.
TEST(OpRecords, FieldsAndTheirIdentifiers) {
  const std::string bad(kOpFieldMetadataInvalid), invalid(kOpFieldIdentifierInvalid),
      ambiguous(kOpFieldIdentifierAmbiguous);
  // The expected reply for a single field with label L and kind STRING. section_label is raw JSON
  // and defaults to "null".
  auto one = [](const std::string& identifier, const std::string& section_label = "null") {
    return R"([{"field":")" + identifier + R"(","label":"L","kind":"STRING","section":)" + section_label + "}]";
  };
  std::vector<std::string> fields256, fields257;
  // Fields f0 to f255 go to fields256 and only f256 to fields257.
  for (int i = 0; i < 257; ++i) (i < 256 ? fields256 : fields257).push_back(field("f" + std::to_string(i)));
  // Placing the first 256 fields in front of f256 makes fields257 hold f0 to f256 in order,
  // without building each field twice.
  fields257.insert(fields257.begin(), fields256.begin(), fields256.end());
  // A missing fields member gives an empty reply, while a null one is refused.
  const std::vector<Row> rows = {
      {"no fields member", R"({"id":"i"})", "[]"},
      {"null fields", R"({"fields":null})", bad},
      {"a plain field", item_of({field("password")}), one("password")},
      {"in a labelled section", item_of({field("password", R"(,"section":{"id":"add more","label":"Login"})")}),
       one("add more/password", R"("Login")")},
      {"in a section without label", item_of({field("password", R"(,"section":{"id":"s1"})")}), one("s1/password")},
      {"in a section with a null label", item_of({field("password", R"(,"section":{"id":"s1","label":null})")}),
       one("s1/password")},
      {"a null section", item_of({field("password", R"(,"section":null)")}), one("password")},
      {"a section without id", item_of({field("password", R"(,"section":{"label":"x"})")}), bad},
      {"spaces inside and around", item_of({field(" a b ")}), one(" a b ")},
      {"same id twice", item_of({field("password"), field("password")}), ambiguous},
      {"same id in two sections",
       item_of({field("p", R"(,"section":{"id":"a"})"), field("p", R"(,"section":{"id":"b"})")}),
       R"([{"field":"a/p","label":"L","kind":"STRING","section":null},{"field":"b/p","label":"L","kind":"STRING","section":null}])"},
      {"a section field equal to a plain one", item_of({field("a/p"), field("p", R"(,"section":{"id":"a"})")}), invalid},
      {"id .", item_of({field(".")}), invalid},
      {"id ..", item_of({field("..")}), invalid},
      {"id with a slash", item_of({field("a/b")}), invalid},
      {"id with a colon", item_of({field("a:b")}), invalid},
      {"id with a non-ASCII letter", item_of({field("caf\xc3\xa9")}), invalid},
      {"id of spaces", item_of({field("   ")}), invalid},
      {"empty id", item_of({field("")}), invalid},
      {"a section id with a question mark", item_of({field("p", R"(,"section":{"id":"a?"})")}), invalid},
      {"257-byte id", item_of({field(std::string(257, 'a'))}), invalid},
      {"256-byte id", item_of({field(std::string(256, 'a'))}), one(std::string(256, 'a'))},
      {"joined 301 bytes", item_of({field(std::string(100, 'f'), R"(,"section":{"id":")" + std::string(200, 's') + R"("})")}),
       ambiguous},
      {"joined 256 bytes", item_of({field(std::string(55, 'f'), R"(,"section":{"id":")" + std::string(200, 's') + R"("})")}),
       one(std::string(200, 's') + "/" + std::string(55, 'f'))},
      {"256 fields", item_of(fields256), ""},
      {"257 fields", item_of(fields257), std::string(kOpTooManyFields)},
      {"a field without type", R"({"fields":[{"id":"a","label":"L"}]})", bad},
      {"label twice", R"({"fields":[{"id":"a","label":"L","type":"T","label":"M"}]})", bad},
      {"trailing text", item_of({field("a")}) + "}", bad},
  };
  for (const Row& row : rows) {
    std::string got = reply_of(read_op_fields(row.output));
    // The "256 fields" row leaves expect empty. Writing out 256 records is avoided by counting the
    // parsed reply's elements instead.
    if (std::string(row.what) == "256 fields") {
      EXPECT_EQ(Json::parse(got).size(), 256u);
    } else {
      EXPECT_EQ(got, row.expect) << row.what;
    }
  }
}

// A field's value never reaches the reply, wherever it appears. The value holds escaped quotes
// that read like JSON members ("id", "label") plus 100,000 more bytes. It is placed as the field's
// value, in the password history and in an unknown member of the section.
TEST(OpRecords, FieldValuesNeverReachTheReply) {
  // Long, JSON-like values and every member `op item get` prints beside the four read.
  const std::string value = R"(s3cr3t {\"id\":\"fake\",\"label\":\"x\"} )" + std::string(100000, 'v');
  const std::string output = R"({"id":"i","title":"Mail","vault":{"id":"v","name":"Private"},"category":"LOGIN",
    "sections":[{"id":"add more","label":"Login"}],
    "fields":[{"id":"password","type":"CONCEALED","purpose":"PASSWORD","label":"password","value":")" + value +
                             R"(","reference":"op://Private/Mail/password","entropy":71.3,
      "password_details":{"strength":"FANTASTIC","history":[")" + value + R"("]},
      "section":{"id":"add more","label":"Login","extra":")" + value + R"("}}]})";
  std::string reply = reply_of(read_op_fields(output));
  // The section's id "add more" forms the identifier's prefix, while its label "Login" becomes the
  // reply's section.
  EXPECT_EQ(reply, R"([{"field":"add more/password","label":"password","kind":"CONCEALED","section":"Login"}])");
  // Searching for the value's start anywhere in the reply shows that none of the three copies
  // leaked, not just that the four members are right.
  EXPECT_EQ(reply.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace dorv::edge
