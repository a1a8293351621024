// The agent-relay bench's comparison: the plain Node way to do the same hop. It starts the same
// SDK conformance agents over stdio with the ACP SDK's own client connection (client().connect
// over ndJsonStream), opens one session per agent, connects to the service stand-in with Node's
// ws (bufferutil, as deployed), and serves each "acp_request" with session/prompt, sending every
// session/update on as one numbered "acp_result" frame and the answer as the closing frame.
// Usage: node acp_relay_node.mjs <service port> <source dir> <agents JSON: {"id": script, ...}>
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { WebSocket } from "ws";

const [port, source, agentsText] = process.argv.slice(2);
const peers = path.join(source, "tests/peers/acp");
const require = createRequire(path.join(peers, "package.json"));
const acp = await import(require.resolve("@agentclientprotocol/sdk"));

const children = [];
async function startAgent(script) {
  const child = spawn(process.execPath, [path.join(peers, "conformance_agent.mjs"), "--script", JSON.stringify(script)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  children.push(child);
  const agent = { turn: null };
  const app = acp.client({ name: "relay" }).onNotification("session/update", ({ params }) => {
    const turn = agent.turn;
    if (!turn) return;
    socket.send(JSON.stringify({
      action: "acp_result",
      request_id: turn.id,
      sequence: ++turn.sequence,
      session_update: params.update,
    }));
  });
  agent.connection = app.connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
  await agent.connection.agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
  agent.sessionId = (await agent.connection.agent.request("session/new", { cwd: "/", mcpServers: [] })).sessionId;
  return agent;
}

const agents = new Map();
for (const [id, script] of Object.entries(JSON.parse(agentsText))) agents.set(id, await startAgent(script));

const socket = new WebSocket(`ws://127.0.0.1:${port}/ws?client_type=desktop`, ["dorv-token", "bench-token"], {
  perMessageDeflate: false,
});

async function serve(frame) {
  const agent = agents.get(frame.agent);
  if (!agent) {
    socket.send(JSON.stringify({ action: "acp_result", request_id: frame.request_id, error: "no such agent" }));
    return;
  }
  const turn = { id: frame.request_id, sequence: 0 };
  agent.turn = turn;
  try {
    const answer = await agent.connection.agent.request("session/prompt", {
      sessionId: agent.sessionId,
      prompt: [{ type: "text", text: frame.prompt }],
    });
    socket.send(JSON.stringify({
      action: "acp_result",
      request_id: turn.id,
      done: true,
      stop_reason: answer.stopReason,
      last_sequence: turn.sequence,
    }));
  } catch (error) {
    socket.send(JSON.stringify({ action: "acp_result", request_id: turn.id, error: String(error.message ?? error) }));
  } finally {
    agent.turn = null;
  }
}

function finish() {
  for (const agent of agents.values()) agent.connection.close();
  for (const child of children) child.kill();
  process.exit(0);
}

socket.on("message", (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.type === "acp_request") serve(frame);
  else if (frame.type === "bench_done") socket.close();
});
socket.on("close", finish);
socket.on("error", finish);
