// The "Local model" panel's logic: its fields as `inference_run` arguments and the stream
// folded into what it shows (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";

import { buildRunArgs, RunView } from "../assets/local_model.js";

const fields = {
  modelPath: "/m.gguf",
  messages: "Hello",
  maxTokens: "64",
  ctxSize: "",
  flashAttn: "",
  kvCacheType: "",
  thinking: false,
  tools: "",
};

test("fields become inference_run arguments", () => {
  assert.deepEqual(buildRunArgs(fields), {
    modelPath: "/m.gguf",
    messages: [{ role: "user", content: "Hello" }],
    maxTokens: 64,
    opts: null,
    enableThinking: false,
  });
  const full = buildRunArgs({
    ...fields,
    messages: '[{"role":"system","content":"s"},{"role":"user","content":"u"}]',
    kvCacheType: "q8_0",
    thinking: true,
    tools: '[{"type":"function"}]',
  });
  assert.deepEqual(full.messages, [{ role: "system", content: "s" }, { role: "user", content: "u" }]);
  assert.deepEqual(full.opts, { ctxSize: 16384, flashAttn: "auto", kvCacheType: "q8_0" });
  assert.equal(full.enableThinking, true);
  assert.deepEqual(full.tools, [{ type: "function" }]);
});

test("bad fields are refused before anything runs", () => {
  assert.throws(() => buildRunArgs({ ...fields, maxTokens: "-1" }), /max tokens/);
  assert.throws(() => buildRunArgs({ ...fields, ctxSize: "1.5" }), /context size/);
  assert.throws(() => buildRunArgs({ ...fields, messages: "[oops" }));
  assert.throws(() => buildRunArgs({ ...fields, tools: "{" }));
});

test("the stream folds into answer, reasoning, tool calls and counts", () => {
  const view = new RunView(1000);
  const stream = [
    [{ type: "reasoning", text: "hm" }, 1040],
    [{ type: "token", text: "Hel" }, 1050],
    [{ type: "token", text: "lo" }, 1150],
    [{ type: "tool_call", id: "a", name: "get", arguments: "{}" }, 1160],
    [{ type: "done", prompt_tokens: 5, completion_tokens: 3 }, 1160],
  ];
  for (const [message, at] of stream) assert.equal(view.apply(message, at), true);
  assert.equal(view.apply({ type: "other" }, 1200), false);
  assert.equal(view.answer, "Hello");
  assert.equal(view.reasoning, "hm");
  assert.deepEqual(view.toolCalls, [{ id: "a", name: "get", arguments: "{}" }]);
  assert.equal(view.summary(), "prompt 5 · completion 3 · 3 pieces · first token 40 ms · 18.2 tokens/s");

  const bare = new RunView(0);
  bare.apply({ type: "done", prompt_tokens: null, completion_tokens: null }, 5);
  assert.equal(bare.summary(), "prompt – · completion – · 0 pieces");
});
