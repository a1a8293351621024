// The same loops as bench_link, written with Node's ws client (with bufferutil, as deployed),
// for comparison: frames sent until the service has counted them, CPU time per frame, and
// the service's round trips answered in the message handler.
// Usage: node link_bench_node.mjs <port> [small frames] [large frames] [round trips]
import { WebSocket } from "ws";

const port = Number(process.argv[2]);
const [small, large, trips] = [3, 4, 5].map((i, k) => Number(process.argv[i] ?? [200000, 4000, 5000][k]));
const socket = new WebSocket(`ws://127.0.0.1:${port}/ws?client_type=desktop`, ["dorv-token", "bench-token"], {
  perMessageDeflate: false,
});
const waiters = [];
socket.on("message", (data) => {
  const text = data.toString();
  if (text.startsWith('{"type":"mcp"')) {
    const { payload } = JSON.parse(text);
    socket.send(JSON.stringify({
      action: "mcp",
      payload: { jsonrpc: "2.0", id: payload.id, error: { code: -32601, message: "the edge MCP server is not available on this device" } },
    }));
    return;
  }
  const waiter = waiters.shift();
  if (waiter) waiter(text);
});
const report = () => new Promise((resolve) => waiters.push(resolve));
const cpuSeconds = () => {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
};

function frame(i, size) {
  const head = `{"action":"bench","i":${i},"pad":"`;
  const tail = '"}';
  return head + "x".repeat(Math.max(0, size - head.length - tail.length)) + tail;
}

async function throughput(size, count) {
  const frames = [];
  for (let i = 0; i < count; i++) frames.push(frame(i, size));
  const cpuStart = cpuSeconds();
  const start = process.hrtime.bigint();
  for (const f of frames) socket.send(f);
  socket.send('{"action":"bench_done"}');
  const answer = JSON.parse(await report());
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = cpuSeconds() - cpuStart;
  return {
    size,
    frames: answer.frames,
    fps: answer.frames / seconds,
    mbps: answer.bytes / seconds / 1e6,
    cpu_us_per_frame: (cpu / answer.frames) * 1e6,
  };
}

async function roundTrip(count) {
  const cpuStart = cpuSeconds();
  socket.send(JSON.stringify({ action: "bench_rtt", count }));
  const answer = JSON.parse(await report());
  return { median_us: answer.median_us, p90_us: answer.p90_us, cpu_us_per_trip: ((cpuSeconds() - cpuStart) / count) * 1e6 };
}

socket.on("open", async () => {
  const results = {
    small: await throughput(200, small),
    large: await throughput(64 * 1024, large),
    round_trip: await roundTrip(trips),
  };
  console.log(JSON.stringify(results));
  socket.close();
});
