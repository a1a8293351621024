// An ACP agent on the protocol's own SDK, for tests and benchmarks of our client side.
//
// The SDK parses every request and notification we send against the protocol's schemas and
// answers a malformed one with -32602, so a test that gets a normal answer from this agent
// has shown that our message is well-formed.
//
// Usage: node conformance_agent.mjs [--script JSON] [--record FILE]
//
// The script (all keys optional) steers the answers:
//   {"methods": {"session/set_mode": {"delay_ms": 100, "error": {"code": -32000,
//                "message": "m", "data": {...}}, "hang": true, "result": {...}}, ...},
//    "prompt": {"updates": 3, "text": "chunk", "stop_reason": "end_turn",
//               "ask": [{"method": "session/request_permission", "params": {...}}],
//               "delay_ms": 0, "flood": 0}}
// - delay_ms: wait before answering (a session/cancel arriving meanwhile ends a prompt with
//   "cancelled"); until_file: answer only once that file exists (the test says when); hang:
//   never answer; error: answer with that JSON-RPC error; result: answer with that result
//   instead of the usual one.
// - session/set_config_option of an id other than "model" is remembered and reported back among
//   the session's configOptions as a select of that one value.
// - prompt.updates: "session/update" notifications (agent_message_chunk) streamed before the
//   answer; prompt.ask: requests sent to the client during the prompt, in order; their
//   outcomes are recorded.
// - prompt.flood: that many "session/update" lines written straight to the output in one write
//   before the answer (for throughput benchmarks: the SDK's own sending is not what is measured).
// - prompt.texts: the chunks' texts (instead of updates/text); prompt.chunk_delay_ms: a wait
//   before each chunk; prompt.stamp: each chunk's text is the wall-clock instant (ms, with
//   fractions) at which it was handed to the output, for latency measurements.
// - prompt.usage_updates: [{used, size, cost?}] sent as "usage_update" session updates after the
//   chunks; prompt.usage: the usage object put into the answer.
// - prompt_capabilities: the agent's promptCapabilities ({image, audio, embeddedContext}).
// - prompt.ignore_cancel: a session/cancel does not end the prompt (it is still recorded).
// - prompt.report_state: a file read when session/prompt arrives, recorded as
//   {"kind": "state_at_prompt", "text": its content or null}.
// The record file gets one JSON line per message the agent handled:
//   {"kind": "request" | "notification", "method", "params"} and
//   {"kind": "client_answer", "method", "result" | "error"}.
import { Readable, Writable } from "node:stream";
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import * as acp from "@agentclientprotocol/sdk";

const args = process.argv.slice(2);
function option(name) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
}
const script = JSON.parse(option("--script") ?? process.env.ACP_AGENT_SCRIPT ?? "{}");
const recordPath = option("--record") ?? process.env.ACP_AGENT_RECORD;

function record(entry) {
  if (recordPath) appendFileSync(recordPath, JSON.stringify(entry) + "\n");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const never = () => new Promise(() => {});

async function flood(sessionId, count, text) {
  const line =
    JSON.stringify({
      jsonrpc: "2.0",
      method: "session/update",
      params: { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
    }) + "\n";
  const block = Buffer.from(line.repeat(count));
  if (!process.stdout.write(block)) await new Promise((resolve) => process.stdout.once("drain", resolve));
}

const sessions = new Map();
let nextSession = 1;

// The model option, then every other option a client set (echoed as a select of one value).
function configOptions(session) {
  const options = [
    {
      id: "model",
      name: "Model",
      category: "model",
      type: "select",
      currentValue: session.model,
      options: [
        { value: "small", name: "Small" },
        { value: "large", name: "Large" },
      ],
    },
  ];
  for (const [id, value] of session.extra ?? new Map()) {
    options.push({ id, name: id, type: "select", currentValue: value, options: [{ value, name: String(value) }] });
  }
  return options;
}

function modes(session) {
  return {
    currentModeId: session.mode,
    availableModes: [
      { id: "default", name: "Default" },
      { id: "plan", name: "Plan" },
    ],
  };
}

// Applies the script's rule for `method`, then runs `answer` (unless the rule answers).
async function steered(method, params, answer) {
  record({ kind: "request", method, params });
  const rule = script.methods?.[method] ?? {};
  if (rule.delay_ms) await sleep(rule.delay_ms);
  if (rule.until_file) while (!existsSync(rule.until_file)) await sleep(5);
  if (rule.hang) await never();
  if (rule.error) throw new acp.RequestError(rule.error.code, rule.error.message, rule.error.data);
  if (rule.result !== undefined) return rule.result;
  return answer();
}

function session(id) {
  const found = sessions.get(id);
  if (!found) throw acp.RequestError.resourceNotFound ? acp.RequestError.resourceNotFound(id) : new acp.RequestError(-32002, "Resource not found", { uri: id });
  return found;
}

const app = acp
  .agent({ name: "dorv-conformance-agent" })
  .onRequest("initialize", ({ params }) =>
    steered("initialize", params, () => ({
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: true, promptCapabilities: script.prompt_capabilities ?? {} },
      authMethods: [],
      agentInfo: { name: "dorv-conformance-agent", version: "1.0.0" },
    })),
  )
  .onRequest("session/new", ({ params }) =>
    steered("session/new", params, () => {
      const id = `session-${nextSession++}`;
      const created = { id, mode: "default", model: "small", cancelled: false };
      sessions.set(id, created);
      return { sessionId: id, modes: modes(created), configOptions: configOptions(created) };
    }),
  )
  .onRequest("session/load", ({ params }) =>
    steered("session/load", params, () => {
      let loaded = sessions.get(params.sessionId);
      if (!loaded) {
        loaded = { id: params.sessionId, mode: "default", model: "small", cancelled: false };
        sessions.set(loaded.id, loaded);
      }
      return { modes: modes(loaded), configOptions: configOptions(loaded) };
    }),
  )
  .onRequest("session/set_mode", ({ params }) =>
    steered("session/set_mode", params, () => {
      session(params.sessionId).mode = params.modeId;
      return {};
    }),
  )
  .onRequest("session/set_config_option", ({ params }) =>
    steered("session/set_config_option", params, () => {
      const target = session(params.sessionId);
      if (params.configId === "model") target.model = params.value;
      else (target.extra ??= new Map()).set(params.configId, params.value);
      return { configOptions: configOptions(target) };
    }),
  )
  .onRequest("session/close", ({ params }) =>
    steered("session/close", params, () => {
      session(params.sessionId);
      sessions.delete(params.sessionId);
      return {};
    }),
  )
  .onRequest("session/prompt", async ({ params, client }) => {
    const plan = script.prompt ?? {};
    if (plan.report_state) {
      let text = null;
      try {
        text = readFileSync(plan.report_state, "utf8");
      } catch {
        text = null;
      }
      record({ kind: "state_at_prompt", text });
    }
    record({ kind: "request", method: "session/prompt", params });
    const target = session(params.sessionId);
    target.cancelled = false;
    const rule = script.methods?.["session/prompt"] ?? {};
    if (rule.error) throw new acp.RequestError(rule.error.code, rule.error.message, rule.error.data);
    for (const ask of plan.ask ?? []) {
      try {
        const result = await client.request(ask.method, ask.params);
        record({ kind: "client_answer", method: ask.method, result });
      } catch (error) {
        record({ kind: "client_answer", method: ask.method, error: { code: error.code, message: error.message, data: error.data } });
      }
    }
    if (plan.flood) await flood(target.id, plan.flood, plan.text ?? "x".repeat(120));
    const texts = plan.texts ?? Array.from({ length: plan.updates ?? 1 }, (_, i) => plan.text ?? `chunk ${i}`);
    for (const chunk of texts) {
      if (plan.chunk_delay_ms) await sleep(plan.chunk_delay_ms);
      const text = plan.stamp ? String(performance.timeOrigin + performance.now()) : chunk;
      await client.notify("session/update", {
        sessionId: target.id,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
      });
    }
    for (const usage of plan.usage_updates ?? []) {
      await client.notify("session/update", { sessionId: target.id, update: { sessionUpdate: "usage_update", ...usage } });
    }
    const stopped = () => target.cancelled && !plan.ignore_cancel;
    const waitMs = rule.delay_ms ?? plan.delay_ms ?? 0;
    const until = Date.now() + waitMs;
    while (Date.now() < until && !stopped()) await sleep(Math.min(10, until - Date.now()));
    if (rule.until_file) while (!existsSync(rule.until_file) && !stopped()) await sleep(5);
    if (rule.hang) {
      while (!stopped()) await sleep(10);
    }
    const answer = { stopReason: stopped() ? "cancelled" : (plan.stop_reason ?? "end_turn") };
    if (plan.usage) answer.usage = plan.usage;
    return answer;
  })
  .onNotification("session/cancel", ({ params }) => {
    record({ kind: "notification", method: "session/cancel", params });
    const target = sessions.get(params.sessionId);
    if (target) target.cancelled = true;
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
