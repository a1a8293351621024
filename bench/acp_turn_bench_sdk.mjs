// The reference for bench_acp_turn: the same turns against the conformance agent, driven and
// relayed by the ACP SDK's own client connection (client().connect over ndJsonStream).
// Usage: node acp_turn_bench_sdk.mjs <source dir> <turns> <chunks>
// Prints one JSON line: {"turns_per_s", "chunk_p50_ms", "chunk_p99_ms"}.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { Readable, Writable } from "node:stream";

const [source, turnsText, chunksText] = process.argv.slice(2);
const turns = Number(turnsText || 300);
const chunks = Number(chunksText || 2000);
const peers = path.join(source, "tests/peers/acp");
const require = createRequire(path.join(peers, "package.json"));
const acp = await import(require.resolve("@agentclientprotocol/sdk"));

async function withAgent(script, body) {
  const child = spawn(process.execPath, [path.join(peers, "conformance_agent.mjs"), "--script", JSON.stringify(script)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const state = { onUpdate: () => {} };
  const app = acp.client({ name: "bench" }).onNotification("session/update", ({ params }) => state.onUpdate(params));
  const connection = app.connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
  const agent = connection.agent;
  await agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  const { sessionId } = await agent.request("session/new", { cwd: "/", mcpServers: [] });
  try {
    return await body(agent, sessionId, state);
  } finally {
    connection.close();
    child.kill();
  }
}

const turnsPerS = await withAgent({ prompt: { texts: ["a", "b", "c"] } }, async (agent, sessionId, state) => {
  const relayed = [];
  state.onUpdate = (params) => relayed.push(params);
  const started = performance.now();
  for (let i = 0; i < turns; i++) {
    await agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "go" }] });
  }
  return turns / ((performance.now() - started) / 1000);
});

const latencies = await withAgent(
  { prompt: { stamp: true, texts: Array(chunks).fill("x"), chunk_delay_ms: 1 } },
  async (agent, sessionId, state) => {
    const ms = [];
    state.onUpdate = (params) => {
      const now = performance.timeOrigin + performance.now();
      ms.push(now - Number(params.update.content.text));
    };
    await agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "go" }] });
    return ms.sort((a, b) => a - b);
  },
);

const at = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
console.log(
  JSON.stringify({
    turns_per_s: Math.round(turnsPerS),
    chunk_p50_ms: Number(at(0.5).toFixed(3)),
    chunk_p99_ms: Number(at(0.99).toFixed(3)),
  }),
);
