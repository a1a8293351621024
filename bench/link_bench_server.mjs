// Benchmark stand-in for the service's link endpoint (Node's ws server on 127.0.0.1): accepts
// the "dorv-token, {token}" subprotocol offer, counts the frames it receives, answers
// heartbeat pings, answers {"action":"bench_done"} with {"type":"bench_count","frames":n,"bytes":b},
// and on {"action":"bench_rtt","count":n} times n round trips itself: it sends an MCP "ping"
// request, waits for the client's {"action":"mcp"} answer with the same id, and reports
// {"type":"bench_rtt","median_us":m,"p90_us":p}. Prints {"port":P} when listening.
import { WebSocketServer } from "ws";

const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 0,
  maxPayload: 64 * 1024 * 1024,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has("dorv-token") ? "dorv-token" : false),
});
server.on("listening", () => console.log(JSON.stringify({ port: server.address().port })));
server.on("connection", (socket) => {
  let frames = 0;
  let bytes = 0;
  let trip = null; // the round trip in flight: { id, start, resolve }

  async function roundTrips(count) {
    const samples = [];
    for (let i = 0; i < count; i++) {
      const id = i + 1;
      const answered = new Promise((resolve) => (trip = { id, resolve }));
      trip.start = process.hrtime.bigint();
      socket.send(`{"type":"mcp","payload":{"jsonrpc":"2.0","id":${id},"method":"ping"}}`);
      samples.push(await answered);
    }
    samples.sort((a, b) => a - b);
    socket.send(JSON.stringify({
      type: "bench_rtt",
      median_us: samples[Math.floor(samples.length / 2)],
      p90_us: samples[Math.floor(samples.length * 0.9)],
    }));
  }

  socket.on("message", (data, isBinary) => {
    const text = isBinary ? "" : data.toString();
    if (trip && text.startsWith('{"action":"mcp"')) {
      const end = process.hrtime.bigint();
      if (JSON.parse(text).payload.id === trip.id) {
        const { start, resolve } = trip;
        trip = null;
        resolve(Number(end - start) / 1e3);
      }
    } else if (text.startsWith('{"action":"bench_done"')) {
      socket.send(JSON.stringify({ type: "bench_count", frames, bytes }));
      frames = 0;
      bytes = 0;
    } else if (text.startsWith('{"action":"bench_rtt"')) {
      roundTrips(JSON.parse(text).count);
    } else if (text.startsWith('{"action":"ping"')) {
      socket.send('{"type":"pong"}');
    } else {
      frames += 1;
      bytes += data.length;
    }
  });
});
