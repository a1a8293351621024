// Benchmark stand-in for the service's link endpoint (Node's ws server on 127.0.0.1) that times
// agent turn-state round trips beside MCP ping round trips on the same connection. On
// {"action":"bench_rtt","count":n,"request":R} it sends n requests one at a time and times each
// until the answer with the same id is back: R null sends MCP "ping" requests (the answer is
// {"action":"mcp"} with payload.id), any other R is sent with "request_id" set to a fresh id
// (the answer carries that "request_id"). It reports {"type":"bench_rtt","median_us","p99_us",
// "errors"} (answers that carried "error"). On {"action":"bench_burst","count":n,"requests":[R…]}
// it sends n requests back to back without waiting (the requests in turn; an empty list sends MCP
// pings) and reports {"type":"bench_burst","ms","answered"} once every one is answered
// or 60 s have passed. Heartbeat pings get pongs. Prints {"port":P}.
import { WebSocketServer } from "ws";

const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 0,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has("dorv-token") ? "dorv-token" : false),
});
server.on("listening", () => console.log(JSON.stringify({ port: server.address().port })));
server.on("connection", (socket) => {
  let trip = null; // { id, start, resolve }
  let next = 0;

  async function roundTrips(count, request) {
    const samples = [];
    let errors = 0;
    for (let i = 0; i < count; i++) {
      const id = `b${++next}`;
      const answered = new Promise((resolve) => (trip = { id, resolve }));
      const text = request === null
        ? `{"type":"mcp","payload":{"jsonrpc":"2.0","id":"${id}","method":"ping"}}`
        : JSON.stringify({ ...request, request_id: id });
      trip.start = process.hrtime.bigint();
      socket.send(text);
      const { us, error } = await answered;
      samples.push(us);
      if (error) errors += 1;
    }
    samples.sort((a, b) => a - b);
    socket.send(JSON.stringify({
      type: "bench_rtt",
      median_us: samples[Math.floor(samples.length / 2)],
      p99_us: samples[Math.min(samples.length - 1, Math.floor(samples.length * 0.99))],
      errors,
    }));
  }

  let burst = null; // { pending: Set, resolve }

  async function burstOf(count, requests) {
    const pending = new Set();
    const texts = [];
    for (let i = 0; i < count; i++) {
      const id = `x${++next}`;
      pending.add(id);
      texts.push(requests.length === 0
        ? `{"type":"mcp","payload":{"jsonrpc":"2.0","id":"${id}","method":"ping"}}`
        : JSON.stringify({ ...requests[i % requests.length], request_id: id }));
    }
    const done = new Promise((resolve) => (burst = { pending, resolve }));
    const start = process.hrtime.bigint();
    for (const text of texts) socket.send(text);
    const timer = setTimeout(() => burst && burst.resolve(), 60000);
    await done;
    clearTimeout(timer);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    const report = { type: "bench_burst", ms, answered: count - pending.size };
    burst = null;
    socket.send(JSON.stringify(report));
  }

  socket.on("message", (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    if (text.startsWith('{"action":"ping"')) {
      socket.send('{"type":"pong"}');
      return;
    }
    const end = process.hrtime.bigint();
    const value = JSON.parse(text);
    if (trip) {
      const id = value.action === "mcp" ? value.payload?.id : value.request_id;
      if (id === trip.id) {
        const { start, resolve } = trip;
        trip = null;
        resolve({ us: Number(end - start) / 1e3, error: "error" in value });
        return;
      }
    }
    if (burst) {
      const id = value.action === "mcp" ? value.payload?.id : value.request_id;
      if (burst.pending.delete(id)) {
        if (burst.pending.size === 0) burst.resolve();
        return;
      }
    }
    if (value.action === "bench_rtt") roundTrips(value.count, value.request ?? null);
    if (value.action === "bench_burst") burstOf(value.count, value.requests ?? []);
  });
});
