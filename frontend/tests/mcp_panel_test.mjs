// The MCP panel keeps its server list in local storage, a plain file on disk: only keychain
// references may be written there, never a literal secret (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";

import { parseArguments, storableEnv, toolRecordLine } from "../assets/panels/mcp.js";

test("only keychain references of an environment are stored", () => {
  assert.deepEqual(
    storableEnv({ API_TOKEN: "s3cret", FROM_KEYCHAIN: "keyring://tool_secret.github", EMPTY: "" }),
    { API_TOKEN: "", FROM_KEYCHAIN: "keyring://tool_secret.github", EMPTY: "" },
  );
  assert.deepEqual(storableEnv(undefined), {});
  // Not a reference although it mentions one.
  assert.deepEqual(storableEnv({ A: " keyring://x" }), { A: "" });
});

test("call arguments are checked as JSON before they are sent", () => {
  assert.deepEqual(parseArguments('{"message": "hi"}'), { value: { message: "hi" } });
  assert.deepEqual(parseArguments("  "), { value: {} });
  assert.deepEqual(parseArguments("null"), { value: null });
  assert.deepEqual(parseArguments("[1, 2]"), { value: [1, 2] });
  const bad = parseArguments("{message: hi}");
  assert.equal(bad.value, undefined);
  assert.match(bad.error, /^arguments are not valid JSON: /);
});

test("tool records read as one line of text", () => {
  assert.equal(toolRecordLine({ tool: "echo", durationMs: 3, status: "ok" }), "echo ok 3 ms");
  assert.equal(
    toolRecordLine({ tool: "screenshot", durationMs: 0, status: "error", error: "<b>not enabled</b>" }),
    "screenshot error: <b>not enabled</b> 0 ms",
  );
  assert.equal(toolRecordLine({}), "? ms");
});
