// The MCP panel keeps its server list in local storage exactly as it syncs it, and syncs the
// kept list once when the page loads (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  loadServers,
  parseArguments,
  saveServers,
  secretRecordLine,
  serverFormProblems,
  syncKeptServers,
  toolRecordLine,
} from "../assets/panels/mcp.js";

function fakeStorage() {
  const items = new Map();
  return { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)) };
}

test("the kept list comes back as it was synced, literal values included", () => {
  globalThis.window = { localStorage: fakeStorage() };
  const servers = [
    { id: "a", name: "a", command: "npx", args: ["x"], enabled: true,
      env: { LOG_LEVEL: "debug", FROM_KEYCHAIN: "keyring://tool_secret.github", EMPTY: "" } },
  ];
  saveServers(servers);
  assert.deepEqual(loadServers(), servers);
  window.localStorage.setItem("dorv.mcpServers", "not json");
  assert.deepEqual(loadServers(), []);
  delete globalThis.window;
});

test("the kept list is synced once on load, an empty one not at all", async () => {
  const calls = [];
  const dorv = { invoke: async (command, args) => { calls.push([command, args]); return null; } };
  const out = { textContent: "", classList: { toggle() {} } };
  assert.equal(await syncKeptServers(dorv, [], out), false);
  assert.deepEqual(calls, []);
  const kept = [{ id: "a", env: { TOKEN: "literal" } }];
  assert.equal(await syncKeptServers(dorv, kept, out), true);
  assert.deepEqual(calls, [["mcp_sync_servers", { servers: kept }]]);
  assert.equal(out.textContent, "started 1 kept server(s)");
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

test("secret audit records read as one line of text", () => {
  assert.equal(
    secretRecordLine({ reference: "secret://gh/token", usage: "http", origin: "https://api.test", result: "success", duration_ms: 41 }),
    "secret://gh/token http https://api.test success 41 ms",
  );
  assert.equal(
    secretRecordLine({ reference: "unavailable", usage: "http", origin: null, result: "<i>denied_or_failed</i>", duration_ms: 0 }),
    "unavailable http - <i>denied_or_failed</i> 0 ms",
  );
});

test("a server form without an id or a command is refused before anything is sent", () => {
  const cases = [
    [[{ id: "a", command: "npx" }], []],
    [[{ id: "", command: "" }], ["server 1: give it an id", "server 1: give it a command to start"]],
    [[{ id: "a", command: "npx" }, { id: "b", command: "" }], ['server "b": give it a command to start']],
    [[{ id: "", command: "uvx" }], ["server 1: give it an id"]],
    // A protected browser runs the program's own driver: it needs no command.
    [[{ id: "web", command: "", protected_browser: { playwright_module: "/p" } }], []],
  ];
  for (const [servers, problems] of cases) assert.deepEqual(serverFormProblems(servers), problems, JSON.stringify(servers));
});
