// The page-side logic of the "Local model" panel, free of the DOM so node can test it:
// turning the panel's fields into `inference_run` arguments, and folding the "onToken"
// objects into what the panel shows (answer, reasoning, tool calls, counts, timing).

const OPT_DEFAULTS = { ctxSize: 16384, flashAttn: "auto", kvCacheType: "f16" };

// Messages from the text box: a JSON array is taken as the messages, anything else is one
// user message with that text.
export function parseMessages(text) {
  const trimmed = text.trim();
  if (trimmed.startsWith("[")) {
    const value = JSON.parse(trimmed);
    if (!Array.isArray(value)) throw new Error("messages must be a JSON array");
    return value;
  }
  return [{ role: "user", content: text }];
}

// The server options, or null when every field is empty (the command's defaults). A filled
// field overrides its default; the command wants all three once any is given.
export function buildOpts({ ctxSize, flashAttn, kvCacheType }) {
  if (!String(ctxSize).trim() && !flashAttn.trim() && !kvCacheType.trim()) return null;
  const size = String(ctxSize).trim() ? Number(ctxSize) : OPT_DEFAULTS.ctxSize;
  if (!Number.isInteger(size) || size < 0 || size > 4294967295) throw new Error("context size must be a whole number");
  return {
    ctxSize: size,
    flashAttn: flashAttn.trim() || OPT_DEFAULTS.flashAttn,
    kvCacheType: kvCacheType.trim() || OPT_DEFAULTS.kvCacheType,
  };
}

// `inference_run` arguments from the panel's fields (without the channel).
export function buildRunArgs(fields) {
  const maxTokens = Number(fields.maxTokens);
  if (!Number.isInteger(maxTokens) || maxTokens < 0 || maxTokens > 4294967295) {
    throw new Error("max tokens must be a whole number");
  }
  const args = {
    modelPath: fields.modelPath,
    messages: parseMessages(fields.messages),
    maxTokens,
    opts: buildOpts(fields),
    enableThinking: Boolean(fields.thinking),
  };
  if (fields.tools.trim()) args.tools = JSON.parse(fields.tools);
  return args;
}

// What one run has shown so far. `now` is a clock in milliseconds (performance.now()).
export class RunView {
  constructor(startedAt) {
    this.startedAt = startedAt;
    this.answer = "";
    this.reasoning = "";
    this.toolCalls = [];
    this.pieces = 0;
    this.firstAt = null;
    this.lastAt = null;
    this.done = null;
  }

  // Applies one "onToken" object; returns false for one the panel does not know.
  apply(message, now) {
    switch (message && message.type) {
      case "token":
      case "reasoning":
        if (message.type === "token") this.answer += message.text;
        else this.reasoning += message.text;
        this.pieces += 1;
        if (this.firstAt === null) this.firstAt = now;
        this.lastAt = now;
        return true;
      case "tool_call":
        this.toolCalls.push({ id: message.id, name: message.name, arguments: message.arguments });
        return true;
      case "done":
        this.done = { prompt: message.prompt_tokens, completion: message.completion_tokens };
        return true;
      default:
        return false;
    }
  }

  // "prompt 12 · completion 40 · first token 35 ms · 812.3 tokens/s", as far as known.
  summary() {
    const parts = [];
    if (this.done) {
      parts.push("prompt " + (this.done.prompt ?? "–"), "completion " + (this.done.completion ?? "–"));
    }
    parts.push(this.pieces + " pieces");
    if (this.firstAt !== null) parts.push("first token " + Math.round(this.firstAt - this.startedAt) + " ms");
    const count = this.done && typeof this.done.completion === "number" ? this.done.completion : this.pieces;
    if (this.firstAt !== null && this.lastAt > this.firstAt && count > 1) {
      parts.push(((count - 1) / ((this.lastAt - this.firstAt) / 1000)).toFixed(1) + " tokens/s");
    }
    return parts.join(" · ");
  }
}
