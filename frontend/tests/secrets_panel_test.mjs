// The Secrets panel reads its draft as a JSON array of aliases (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";

import { parseDraft } from "../assets/panels/secrets.js";

test("the draft is a JSON array of aliases", () => {
  assert.deepEqual(parseDraft('[{"alias":"a"}]'), { aliases: [{ alias: "a" }] });
  assert.deepEqual(parseDraft("  "), { aliases: [] });
  assert.equal(parseDraft('{"alias":"a"}').error, "the draft must be a JSON array of aliases");
  assert.match(parseDraft("[").error, /^the draft is not JSON: /);
});
