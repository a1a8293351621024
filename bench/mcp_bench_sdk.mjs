// The reference: start-to-ready of server-everything through the MCP SDK's own client
// (Client.connect over StdioClientTransport), median of N runs, in milliseconds.
// Usage: node mcp_bench_sdk.mjs <server-everything index.js> [runs]
import { createRequire } from "node:module";
import path from "node:path";

const serverPath = process.argv[2];
const runs = Number(process.argv[3] || 20);
// The SDK installed beside the server (tests/peers/node).
const require = createRequire(path.join(path.dirname(serverPath), "..", "..", "..", "package.json"));
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const times = [];
for (let i = 0; i < runs; i++) {
  const started = performance.now();
  const transport = new StdioClientTransport({ command: process.execPath, args: [serverPath, "stdio"], stderr: "ignore" });
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(transport);
  times.push(performance.now() - started);
  await client.close();
}
times.sort((a, b) => a - b);
const median = runs % 2 ? times[(runs - 1) / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
console.log(median.toFixed(1));
