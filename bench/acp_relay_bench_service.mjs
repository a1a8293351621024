// Benchmark stand-in for the service in the agent-relay bench (Node's ws server on 127.0.0.1).
// For the one client that connects (this program's link with the test host's agents, or the
// Node relay bench/acp_relay_node.mjs) it sends one "acp_request" per phase, each to its own
// agent and conversation, and waits for the closing frame:
// - "flood":  the agent writes <flood> session/update lines at once; frames/s from the request
//             to the last update frame on this socket (what the hop itself can carry);
// - "stream": the agent sends <stream> stamped updates through its SDK as fast as it can;
//             frames/s and per-frame latency (agent stamp -> arrival here);
// - "paced":  <paced> stamped updates 1 ms apart; per-frame latency of a frame on a quiet hop.
// After each closing frame it acknowledges the turn (as the service does; a relay ignores it).
// A client that comes back on a new connection mid-phase (a link that gave its socket up) is
// counted in "reconnects"; a phase whose closing frame never comes ends 20 s after its last frame.
// Prints {"port":P}, then one JSON line of figures, says {"type":"bench_done"} and exits once the
// client has closed (at most 3 s later).
// Usage: node acp_relay_bench_service.mjs <flood> <stream> <paced>
import { WebSocketServer } from "ws";

const [flood, stream, paced] = process.argv.slice(2).map(Number);
const phases = [
  { name: "flood", frames: flood },
  { name: "stream", frames: stream },
  { name: "paced", frames: paced },
];
const run = `${process.pid}-${Date.now()}`;
const wallMs = () => performance.timeOrigin + performance.now();

const server = new WebSocketServer({
  host: "127.0.0.1",
  port: 0,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has("dorv-token") ? "dorv-token" : false),
});
server.on("listening", () => console.log(JSON.stringify({ port: server.address().port })));

// The wall-clock stamp the agent put in the update's text, or NaN (string search, so that the
// stand-in's own parsing does not weigh on the hop it measures).
function stampOf(text) {
  const at = text.indexOf('"text":"');
  if (at < 0) return NaN;
  const from = at + 8;
  return Number(text.slice(from, text.indexOf('"', from)));
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : null;
}

// The phase in progress: { id, sent, frames, last, latencies, resolve }.
let phase = null;
// The newest connection: a link that gave its socket up comes back on a new one, and the turn
// goes on sending there.
let socket = null;
let connections = 0;

server.on("connection", (opened) => {
  socket = opened;
  connections += 1;
  opened.on("message", (data, isBinary) => {
    const now = wallMs();
    if (isBinary) return;
    const text = data.toString();
    if (text.startsWith('{"action":"ping"')) {
      opened.send('{"type":"pong"}');
      return;
    }
    if (!phase || !text.includes(`"request_id":"${phase.id}"`)) return;
    if (text.includes('"session_update":')) {
      phase.frames += 1;
      phase.last = now;
      phase.progress = now;
      const stamp = stampOf(text);
      if (!Number.isNaN(stamp)) phase.latencies.push(now - stamp);
      return;
    }
    if (text.includes('"permission_request"') || !text.includes('"action":"acp_result"')) return;
    phase.resolve(JSON.parse(text));
  });
  if (connections === 1) runPhases();
});

// Sends the phase's request and waits for its closing frame, or gives up after 20 s without a
// frame (a closing frame lost with a dropped connection).
async function request(name) {
  const id = `${name}-${run}`;
  const current = { id, sent: wallMs(), frames: 0, last: 0, latencies: [] };
  current.progress = current.sent;
  const closed = new Promise((resolve) => (current.resolve = resolve));
  phase = current;
  const connectionsBefore = connections;
  socket.send(JSON.stringify({
    type: "acp_request",
    request_id: id,
    agent: name,
    conversation_id: `c-${name}`,
    prompt: "go",
  }));
  let closing = null;
  while (!closing) {
    const wait = current.progress + 20000 - wallMs();
    if (wait <= 0) break;
    closing = await Promise.race([closed, new Promise((resolve) => setTimeout(() => resolve(null), wait))]);
  }
  phase = null;
  if (closing?.error) throw new Error(`${name}: ${closing.error}`);
  if (closing) {
    socket.send(JSON.stringify({
      type: "acp_turn_ack",
      request_id: `ack-${id}`,
      agent: name,
      conversation_id: `c-${name}`,
      turn_id: id,
      result_id: closing.result_id ?? "",
      generation: closing.generation ?? 1,
    }));
  }
  const latencies = current.latencies.sort((a, b) => a - b);
  const seconds = (current.last - current.sent) / 1000;
  const figures = {
    frames: current.frames,
    fps: seconds > 0 ? Math.round(current.frames / seconds) : null,
    p50_ms: percentile(latencies, 0.5),
    p99_ms: percentile(latencies, 0.99),
  };
  if (!closing) figures.no_closing_frame = true;
  if (connections !== connectionsBefore) figures.reconnects = connections - connectionsBefore;
  return figures;
}

async function runPhases() {
  const figures = {};
  try {
    for (const { name, frames } of phases) {
      figures[name] = await request(name);
      if (figures[name].frames !== frames) figures[name].expected = frames;
    }
  } catch (error) {
    figures.error = String(error.message ?? error);
  }
  console.log(JSON.stringify(figures));
  // The client ends its side (the bench program disconnects its link once it has read the
  // figures; the relay closes on "bench_done"), so neither sees its socket torn down.
  for (const client of server.clients) client.send('{"type":"bench_done"}');
  server.close();
  const ended = [...server.clients].map((client) => new Promise((resolve) => client.once("close", resolve)));
  await Promise.race([Promise.all(ended), new Promise((resolve) => setTimeout(resolve, 3000))]);
  process.exit(0);
}
