// The 1Password section's "Use in draft" alias (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";

import { opDraftAlias } from "../assets/panels/secrets_op.js";

test("the alias names vault and item by id, and the account only when one is chosen", () => {
  assert.deepEqual(opDraftAlias("mail", "v1", "i1", ["password"], null), {
    alias: "mail",
    provider: "one_password",
    locator: "op://v1/i1",
    fields: ["password"],
  });
  assert.equal(opDraftAlias("mail", "v1", "i1", [], "ACCT").account, "ACCT");
});
