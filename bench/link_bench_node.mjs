// The same loops as bench_link, written with Node's ws client, for comparison.
// Usage: node link_bench_node.mjs <port>
import { WebSocket } from "ws";

const port = Number(process.argv[2]);
const socket = new WebSocket(`ws://127.0.0.1:${port}/ws?client_type=desktop`, ["dorv-token", "bench-token"], {
  perMessageDeflate: false,
});
const waiters = [];
socket.on("message", (data) => {
  const waiter = waiters.shift();
  if (waiter) waiter(data.toString());
});
const reply = () => new Promise((resolve) => waiters.push(resolve));

function frame(i, size) {
  const head = `{"action":"bench","i":${i},"pad":"`;
  const tail = '"}';
  return head + "x".repeat(Math.max(0, size - head.length - tail.length)) + tail;
}

async function throughput(size, count) {
  const frames = [];
  for (let i = 0; i < count; i++) frames.push(frame(i, size));
  const start = process.hrtime.bigint();
  for (const f of frames) socket.send(f);
  socket.send('{"action":"bench_done"}');
  const answer = JSON.parse(await reply());
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { size, frames: answer.frames, fps: answer.frames / seconds, mbps: answer.bytes / seconds / 1e6 };
}

async function roundTrip(count) {
  const samples = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    socket.send(`{"action":"echo","request_id":"r${i}"}`);
    await reply();
    samples.push(Number(process.hrtime.bigint() - start) / 1e3);
  }
  samples.sort((a, b) => a - b);
  return { median_us: samples[Math.floor(samples.length / 2)], p90_us: samples[Math.floor(samples.length * 0.9)] };
}

socket.on("open", async () => {
  const results = {
    small: await throughput(200, 200000),
    large: await throughput(64 * 1024, 4000),
    round_trip: await roundTrip(5000),
  };
  console.log(JSON.stringify(results));
  socket.close();
});
