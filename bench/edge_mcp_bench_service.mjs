// Benchmark stand-in for the service that calls the edge's own MCP server over the link (Node's
// ws server on 127.0.0.1): once the edge connects, it lists the tools, then measures MCP "ping"
// round trips (the link with the dispatch and nothing else), "echo" tools/call one at a time
// (latency percentiles, rate) and with 8 in flight (rate), prints one JSON line and exits.
// Prints {"port":P} first. Usage: node edge_mcp_bench_service.mjs [calls]
import { WebSocketServer } from "ws";

const calls = Number(process.argv[2] || 2000);
const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 0,
  maxPayload: 64 * 1024 * 1024,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has("dorv-token") ? "dorv-token" : false),
});
server.on("listening", () => console.log(JSON.stringify({ port: server.address().port })));
server.on("connection", async (socket) => {
  const pending = new Map();
  let nextId = 1;
  socket.on("message", (data) => {
    const text = data.toString();
    if (text.startsWith('{"action":"ping"')) return socket.send('{"type":"pong"}');
    const frame = JSON.parse(text);
    if (frame.action !== "mcp") return;
    const resolve = pending.get(frame.payload.id);
    pending.delete(frame.payload.id);
    if (resolve) resolve(frame.payload);
  });
  const rpc = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      pending.set(id, resolve);
      socket.send(JSON.stringify({ type: "mcp", payload: { jsonrpc: "2.0", id, method, params } }));
    });
  const echo = async () => {
    const reply = await rpc("tools/call", { name: "echo", arguments: { message: "bench" } });
    if (!reply.result || reply.result.isError) throw new Error(JSON.stringify(reply));
  };
  const timed = async (fn, n) => {
    const latencies = [];
    const started = performance.now();
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await fn();
      latencies.push(performance.now() - t);
    }
    const rate = n / ((performance.now() - started) / 1000);
    latencies.sort((a, b) => a - b);
    const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
    return { rate, p50_ms: pct(0.5), p99_ms: pct(0.99) };
  };

  await rpc("tools/list", {});
  for (let i = 0; i < 200; i++) await echo();  // warm-up
  const ping = await timed(() => rpc("ping"), calls);
  const sequential = await timed(echo, calls);
  const started = performance.now();
  let next = 0;
  await Promise.all(
    Array.from({ length: 8 }, async () => {
      while (next++ < calls) await echo();
    }),
  );
  const parallelRate = calls / ((performance.now() - started) / 1000);
  console.log(JSON.stringify({ ping, sequential, parallel_rate: parallelRate }));
  process.exit(0);
});
