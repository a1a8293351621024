// The Secrets panel reads its draft as a JSON array of aliases, compares it with the snapshot,
// describes grants and reads the store form's field names (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";

import { draftDiffers, grantText, parseDraft } from "../assets/panels/secrets.js";
import { fieldNames } from "../assets/panels/secrets_native.js";

test("the draft is a JSON array of aliases", () => {
  assert.deepEqual(parseDraft('[{"alias":"a"}]'), { aliases: [{ alias: "a" }] });
  assert.deepEqual(parseDraft("  "), { aliases: [] });
  assert.equal(parseDraft('{"alias":"a"}').error, "the draft must be a JSON array of aliases");
  assert.match(parseDraft("[").error, /^the draft is not JSON: /);
});

test("the draft differs from the snapshot unless its alias list is the same", () => {
  const snapshot = { revision: "r", aliases: [{ alias: "a", provider: "native", fields: ["token"], usages: [] }] };
  const same = JSON.stringify(snapshot.aliases, null, 2);
  const cases = [
    [same, snapshot, false],
    [JSON.stringify(snapshot.aliases), snapshot, false],  // layout does not matter
    [same.replace('"token"', '"pin"'), snapshot, true],
    ["[", snapshot, true],  // not JSON
    ["[]", snapshot, true],
    ["[]", null, true],     // nothing loaded yet
  ];
  for (const [text, snap, expected] of cases) assert.equal(draftDiffers(text, snap), expected, text);
});

test("grants are described by kind and origin", () => {
  assert.equal(grantText({ kind: "http", origin: "https://api.example.com", methods: ["GET", "POST"] }),
               "http https://api.example.com GET,POST");
  assert.equal(grantText({ kind: "browser", origin: "https://login.example.com", server: "pb" }),
               "browser https://login.example.com (pb)");
});

test("field names are comma-separated, trimmed, without blanks or repeats", () => {
  assert.deepEqual(fieldNames(" user , password,,user "), ["user", "password"]);
  assert.deepEqual(fieldNames(""), []);
});
