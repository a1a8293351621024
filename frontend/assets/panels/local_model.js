// The "Local model" panel: runs the local llama-server with a model file. Run streams one
// chat completion into the page (answer and reasoning apart, tool calls, token counts, time
// to first token and tokens per second); Smoke test asks a one-off server for a short answer.
// Everything the model or the server says is shown as text. Below, the cached server: warm
// it up for a catalog model, unload it, or pick the model (with the options above) that the
// service's link inference requests run on.
import { buildOpts, buildRunArgs, RunView } from "../local_model.js";
import { el, field, run, show } from "../ui.js";

export const id = "local-model";
export const title = "Local model";

function textArea(label, attrs) {
  const area = el("textarea", { rows: 3, cols: 60, ...attrs });
  return [el("label", { class: "field" }, [el("span", {}, [label]), area]), area];
}

export function mount(section, dorv) {
  const [modelRow, modelInput] = field("Model path", { placeholder: "/path/to/model.gguf", size: 50 });
  const [messagesRow, messagesInput] = textArea("Prompt or messages JSON", { placeholder: "Hello! — or [{\"role\":\"user\",\"content\":\"…\"}]" });
  const [maxRow, maxInput] = field("Max tokens", { type: "number", min: 0, value: 128 });
  const [ctxRow, ctxInput] = field("Context size", { type: "number", min: 0, placeholder: "16384" });
  const [flashRow, flashInput] = field("Flash attention", { placeholder: "auto" });
  const [kvRow, kvInput] = field("KV-cache type", { placeholder: "f16" });
  const thinking = el("input", { type: "checkbox" });
  const thinkingRow = el("label", { class: "field" }, [el("span", {}, ["Thinking"]), thinking]);
  const [toolsRow, toolsInput] = textArea("Tools JSON", { placeholder: "optional" });

  const status = el("pre", { "data-local-model": "status" });
  const answer = el("pre", { "data-local-model": "answer" });
  const reasoning = el("pre", { "data-local-model": "reasoning" });
  const toolCalls = el("pre", { "data-local-model": "tool-calls" });
  const stats = el("pre", { "data-local-model": "stats" });
  const smokeOut = el("pre", { "data-local-model": "smoke" });
  const runButton = el("button", {}, ["Run"]);

  async function runModel() {
    let args;
    try {
      args = buildRunArgs({
        modelPath: modelInput.value,
        messages: messagesInput.value,
        maxTokens: maxInput.value,
        ctxSize: ctxInput.value,
        flashAttn: flashInput.value,
        kvCacheType: kvInput.value,
        thinking: thinking.checked,
        tools: toolsInput.value,
      });
    } catch (err) {
      show(status, String(err instanceof Error ? err.message : err), true);
      return;
    }
    const view = new RunView(performance.now());
    for (const pre of [answer, reasoning, toolCalls, stats]) pre.textContent = "";
    show(status, "running…");
    runButton.disabled = true;
    const channel = new dorv.Channel((message) => {
      if (!view.apply(message, performance.now())) return;
      answer.textContent = view.answer;
      reasoning.textContent = view.reasoning;
      toolCalls.textContent = view.toolCalls.length ? JSON.stringify(view.toolCalls, null, 2) : "";
      stats.textContent = view.summary();
    });
    try {
      await dorv.invoke("inference_run", { ...args, onToken: channel });
      show(status, "done");
    } catch (err) {
      show(status, typeof err === "string" ? err : String(err), true);
    } finally {
      runButton.disabled = false;
      stats.textContent = view.summary();
    }
  }
  runButton.addEventListener("click", runModel);

  function smokeTest() {
    show(smokeOut, "running…");
    const prompt = messagesInput.value.trim() || "Say hello.";
    return run(smokeOut, dorv, "llama_smoke_test", { modelPath: modelInput.value, prompt });
  }

  // The cached server and link inference: a catalog model and the options fields above.
  const catalogSelect = el("select", { "data-local-model": "catalog" });
  const serverOut = el("pre", { "data-local-model": "server" });
  async function loadCatalog() {
    try {
      const models = await dorv.invoke("model_catalog", {});
      catalogSelect.replaceChildren(
        ...models.map((model) => el("option", { value: model.id }, [model.label + " (" + model.id + ")"])),
      );
    } catch (err) {
      show(serverOut, err, true);
    }
  }
  function optsOrShow() {
    try {
      return { ok: true, opts: buildOpts({ ctxSize: ctxInput.value, flashAttn: flashInput.value, kvCacheType: kvInput.value }) };
    } catch (err) {
      show(serverOut, String(err instanceof Error ? err.message : err), true);
      return { ok: false };
    }
  }
  async function warmUp() {
    const { ok, opts } = optsOrShow();
    if (!ok) return;
    show(serverOut, "warming up…");
    const id = catalogSelect.value;
    try {
      await dorv.invoke("inference_warmup", { id, opts });
      // The warm-up answers null whether or not a server started: a model that is not
      // downloaded starts nothing, so ask which it was.
      const status = await dorv.invoke("model_status", { id });
      show(serverOut, status.present ? "warm-up done" : `${id} is not downloaded: nothing was started (download it in the Models panel)`);
    } catch (err) {
      show(serverOut, err, true);
    }
  }
  async function unload() {
    const result = await run(serverOut, dorv, "inference_unload", {});
    if (result === null) show(serverOut, "unloaded; link inference is not configured");
  }
  async function useForLink() {
    const { ok, opts } = optsOrShow();
    if (!ok) return;
    const result = await run(serverOut, dorv, "edge_inference_set_config", { model: catalogSelect.value, opts });
    if (result === null) show(serverOut, "link inference uses " + catalogSelect.value);
  }

  section.append(
    modelRow,
    messagesRow,
    maxRow,
    ctxRow,
    flashRow,
    kvRow,
    thinkingRow,
    toolsRow,
    el("div", { class: "field" }, [runButton, el("button", { onclick: smokeTest }, ["Smoke test"])]),
    el("h3", {}, ["Status"]),
    status,
    el("h3", {}, ["Answer"]),
    answer,
    el("h3", {}, ["Reasoning"]),
    reasoning,
    el("h3", {}, ["Tool calls"]),
    toolCalls,
    el("h3", {}, ["Counts"]),
    stats,
    el("h3", {}, ["Smoke test"]),
    smokeOut,
    el("h3", {}, ["Server and link inference"]),
    el("label", { class: "field" }, [el("span", {}, ["Catalog model"]), catalogSelect]),
    el("div", { class: "field" }, [
      el("button", { onclick: warmUp }, ["Warm up"]),
      el("button", { onclick: unload }, ["Unload"]),
      el("button", { onclick: useForLink }, ["Use for link inference"]),
    ]),
    serverOut,
  );
  loadCatalog();
}
