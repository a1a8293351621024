// Benchmark stand-in for the service in the per-token latency bench (Node's ws server on
// 127.0.0.1). For the one client that connects (this program's link, or the Node relay) it sends
// "inference_request" frames one after another until at least <tokens> deltas came back, stamps
// every delta frame on arrival (CLOCK_MONOTONIC), pairs the frames in order with the stamps the
// proxy (bench/llama_stamp_proxy.py) wrote to <stamps> when it passed each SSE line on, and
// prints {"tokens":n,"median_us":m,"p99_us":p}, then tells the client {"type":"bench_done"}.
// Usage: node inference_bench_service.mjs <stamps> [tokens=2000] [max_tokens=256]
// Prints {"port":P} when listening.
import { readFileSync } from "node:fs";
import { WebSocketServer } from "ws";

const [stampsPath, tokensArg, maxTokensArg] = process.argv.slice(2);
const wanted = Number(tokensArg ?? 2000);
const maxTokens = Number(maxTokensArg ?? 256);

const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 0,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has("dorv-token") ? "dorv-token" : false),
});
server.on("listening", () => console.log(JSON.stringify({ port: server.address().port })));

function report(arrivals) {
  const stamps = readFileSync(stampsPath, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const tab = line.indexOf("\t");
      return { ns: BigInt(line.slice(0, tab)), text: JSON.parse(line.slice(tab + 1)) };
    });
  // Both lists are in stream order; a stamp whose text no frame carried is skipped.
  const samples = [];
  let s = 0;
  for (const frame of arrivals) {
    while (s < stamps.length && stamps[s].text !== frame.text) s++;
    if (s === stamps.length) break;
    samples.push(Number(frame.ns - stamps[s].ns) / 1e3);
    s++;
  }
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(samples.length * q))];
  return { tokens: samples.length, deltas: arrivals.length, stamps: stamps.length, median_us: at(0.5), p99_us: at(0.99) };
}

server.on("connection", (socket) => {
  const arrivals = [];
  let request = 0;
  let ended = null;

  async function run() {
    while (arrivals.length < wanted && request < 200) {
      request += 1;
      const id = `bench-${request}`;
      const done = new Promise((resolve) => (ended = { id, resolve }));
      socket.send(JSON.stringify({
        type: "inference_request",
        request_id: id,
        messages: [{ role: "user", content: "Tell a long story about a lighthouse keeper." }],
        max_tokens: maxTokens,
      }));
      await done;
    }
    await new Promise((r) => setTimeout(r, 300)); // the proxy's last stamps reach its file
    console.log(JSON.stringify(report(arrivals)));
    socket.send(JSON.stringify({ type: "bench_done" }));
  }

  socket.on("message", (data, isBinary) => {
    const ns = process.hrtime.bigint();
    if (isBinary) return;
    const text = data.toString();
    if (!text.startsWith('{"action":"inference_result"')) {
      if (text.startsWith('{"action":"ping"')) socket.send('{"type":"pong"}');
      return;
    }
    const frame = JSON.parse(text);
    if (typeof frame.delta === "string") {
      arrivals.push({ ns, text: frame.delta });
    } else if (ended && frame.request_id === ended.id && ("end" in frame || "error" in frame || "done" in frame)) {
      if (frame.error) console.error(`request ${frame.request_id}: ${frame.error}`);
      const { resolve } = ended;
      ended = null;
      resolve();
    }
  });
  run();
});
