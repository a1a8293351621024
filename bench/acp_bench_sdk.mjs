// The reference for bench_acp: the same exchanges with the conformance agent, driven by the
// ACP SDK's own client connection (client().connect over ndJsonStream).
// Usage: node acp_bench_sdk.mjs <source dir> <round trips> <notifications>
// Prints one JSON line: {"rtt_p50_us", "rtt_p99_us", "rtt_per_s", "notes_per_s"}.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { Readable, Writable } from "node:stream";

const [source, roundTripsText, floodText] = process.argv.slice(2);
const roundTrips = Number(roundTripsText || 2000);
const flood = Number(floodText || 50000);
const peers = path.join(source, "tests/peers/acp");
const require = createRequire(path.join(peers, "package.json"));
const acp = await import(require.resolve("@agentclientprotocol/sdk"));

const script = JSON.stringify({ prompt: { updates: 0, flood } });
const child = spawn(process.execPath, [path.join(peers, "conformance_agent.mjs"), "--script", script], {
  stdio: ["pipe", "pipe", "inherit"],
});
let notes = 0;
const app = acp.client({ name: "bench" }).onNotification("session/update", () => {
  notes++;
});
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
const agent = connection.agent;

await agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
const { sessionId } = await agent.request("session/new", { cwd: "/", mcpServers: [] });

const times = [];
const started = performance.now();
for (let i = 0; i < roundTrips; i++) {
  const t = performance.now();
  await agent.request("session/set_mode", { sessionId, modeId: i % 2 ? "plan" : "default" });
  times.push(performance.now() - t);
}
const rttSeconds = (performance.now() - started) / 1000;
times.sort((a, b) => a - b);

const floodStart = performance.now();
await agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "go" }] });
const floodSeconds = (performance.now() - floodStart) / 1000;
if (notes !== flood) console.error(`acp_bench_sdk: ${notes} of ${flood} notifications arrived`);

console.log(
  JSON.stringify({
    rtt_p50_us: Math.round(times[Math.floor(times.length / 2)] * 1000),
    rtt_p99_us: Math.round(times[Math.floor(times.length * 0.99)] * 1000),
    rtt_per_s: Math.round(roundTrips / rttSeconds),
    notes_per_s: Math.round(notes / floodSeconds),
  }),
);
connection.close();
child.kill();
