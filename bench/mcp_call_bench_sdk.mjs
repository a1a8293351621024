// The reference for tools/call round trips: the MCP SDK's own client (Client.callTool over
// StdioClientTransport) calling "echo" on server-everything, N calls one at a time (latency
// percentiles) and N calls with 8 in flight (rate). Prints one JSON line.
// Usage: node mcp_call_bench_sdk.mjs <server-everything index.js> [calls]
import { createRequire } from "node:module";
import path from "node:path";

const serverPath = process.argv[2];
const calls = Number(process.argv[3] || 2000);
const require = createRequire(path.join(path.dirname(serverPath), "..", "..", "..", "package.json"));
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const transport = new StdioClientTransport({ command: process.execPath, args: [serverPath, "stdio"], stderr: "ignore" });
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const echo = () => client.callTool({ name: "echo", arguments: { message: "bench" } });
for (let i = 0; i < 200; i++) await echo();  // warm-up

const latencies = [];
let started = performance.now();
for (let i = 0; i < calls; i++) {
  const t = performance.now();
  await echo();
  latencies.push(performance.now() - t);
}
const sequentialRate = calls / ((performance.now() - started) / 1000);
latencies.sort((a, b) => a - b);
const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];

started = performance.now();
let next = 0;
await Promise.all(
  Array.from({ length: 8 }, async () => {
    while (next++ < calls) await echo();
  }),
);
const parallelRate = calls / ((performance.now() - started) / 1000);
console.log(JSON.stringify({ sequential_rate: sequentialRate, p50_ms: pct(0.5), p99_ms: pct(0.99), parallel_rate: parallelRate }));
await client.close();
