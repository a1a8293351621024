// Stands in for the protected-browser driver in the launch tests: a line MCP server whose
// "tools/call" reports its arguments, its environment, its open descriptors and the bytes
// that arrived on its descriptor 2 (the private value channel).
const fs = require("fs");
let privateBytes = "";
const channel = fs.createReadStream(null, { fd: 2 });
channel.on("data", (chunk) => { privateBytes += chunk.toString("utf8"); });
channel.on("error", () => {});
let buffer = "";
process.stdin.on("data", (chunk) => {
  buffer += chunk.toString("utf8");
  let nl;
  while ((nl = buffer.indexOf("\n")) >= 0) {
    const line = buffer.slice(0, nl);
    buffer = buffer.slice(nl + 1);
    let msg;
    try { msg = JSON.parse(line); } catch { continue; }
    if (msg.method === "initialize") {
      reply(msg.id, { protocolVersion: "2025-11-25", capabilities: {}, serverInfo: { name: "probe", version: "1" } });
    } else if (msg.method === "tools/call") {
      const report = { argv: process.argv.slice(1), env: process.env, privateBytes, pid: process.pid };
      reply(msg.id, { content: [{ type: "text", text: JSON.stringify(report) }] });
    }
  }
});
process.stdin.on("end", () => process.exit(0));
function reply(id, result) {
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result }) + "\n");
}
