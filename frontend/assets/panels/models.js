// The "Models" panel: the language models, the speech-to-text models and the two diarization
// packs, each with its label, size, status and path, whether its download can run in this
// build (and why not: no location, nothing to verify it against), and a Download button,
// which stays disabled when it cannot. A download shows
// one progress bar per phase (an archive, then the voice-activity model) as the channel
// reports it, then the command's answer or error as it came. There is no delete: removing a
// model is removing its files.
import { el } from "../ui.js";

export const id = "models";
export const title = "Models";

// Not listed by the catalog commands, but downloadable under these ids.
const DIARIZATION_PACKS = ["speaker-diarization", "nemotron-diarization"];

export function formatSize(bytes) {
  const units = ["B", "KiB", "MiB", "GiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return (unit === 0 ? String(value) : value.toFixed(1)) + " " + units[unit];
}

// A progress message arrives as JSON text; anything else is shown as it came.
export function parseProgress(message) {
  if (typeof message === "object" && message !== null) return message;
  try {
    return JSON.parse(message);
  } catch (_) {
    return null;
  }
}

// The status record's "download" member as one line: "ready (…)" or "cannot run: …".
export function downloadText(download) {
  if (!download || typeof download !== "object") return "unknown";
  const detail = String(download.detail ?? "");
  if (download.ready === true) return detail ? `ready (${detail})` : "ready";
  return "cannot run: " + (detail || "no reason given");
}

function errorText(err) {
  return typeof err === "string" ? err : err instanceof Error ? err.message : JSON.stringify(err);
}

// One model: its row in the table and its download area below.
function modelRow(dorv, entry) {
  const status = el("span", { class: "model-status" }, ["…"]);
  const path = el("code", { class: "model-path" });
  const size = el("span", { class: "model-size", title: String(entry.size) }, [formatSize(entry.size)]);
  const phases = el("div", { class: "model-phases" });
  const result = el("pre", { class: "model-result" });
  const button = el("button", { class: "model-download" }, ["Download"]);
  const readiness = el("span", { class: "model-download-readiness" }, ["…"]);
  let running = false;

  async function refresh() {
    try {
      const record = await dorv.invoke(entry.statusCommand, { id: entry.id });
      status.textContent = record.present ? "present" : "absent";
      path.textContent = record.path === null ? "" : record.path;
      readiness.textContent = downloadText(record.download);
      readiness.dataset.ready = String(record.download?.ready === true);
      button.disabled = running || record.download?.ready === false;
      if (entry.size === null) {
        entry.size = record.size;
        size.textContent = formatSize(record.size);
        size.title = String(record.size);
      }
    } catch (err) {
      status.textContent = "error";
      path.textContent = errorText(err);
      readiness.textContent = "unknown";
    }
  }

  async function download() {
    running = true;
    button.disabled = true;
    phases.replaceChildren();
    result.textContent = "";
    result.classList.remove("error");
    let bar = null;
    const channel = new dorv.Channel((message) => {
      const progress = parseProgress(message);
      if (!progress) return;
      // A new phase starts after one that ended.
      if (!bar || bar.dataset.done === "true") {
        bar = el("progress", { class: "model-phase", max: "1", value: "0" });
        const label = el("span", { class: "model-phase-text" });
        bar.label = label;
        phases.append(el("div", {}, [bar, " ", label]));
      }
      bar.max = progress.total || 1;
      bar.value = progress.downloaded;
      bar.dataset.downloaded = String(progress.downloaded);
      bar.dataset.total = String(progress.total);
      bar.dataset.done = String(progress.done === true);
      bar.label.textContent = formatSize(progress.downloaded) + " / " + formatSize(progress.total);
    });
    try {
      const answer = await dorv.invoke(entry.downloadCommand, { id: entry.id, onProgress: channel });
      result.textContent = typeof answer === "string" ? answer : JSON.stringify(answer);
    } catch (err) {
      result.textContent = errorText(err);
      result.classList.add("error");
    } finally {
      channel.close();
      running = false;
      button.disabled = false;
      await refresh();
      result.dataset.finished = "true";
    }
  }
  button.addEventListener("click", download);

  const row = el("tr", { "data-model-id": entry.id }, [
    el("td", {}, [entry.kind]),
    el("td", {}, [entry.label, el("br"), el("small", {}, [entry.id])]),
    el("td", {}, [size]),
    el("td", {}, [status]),
    el("td", {}, [path]),
    el("td", {}, [readiness]),
    el("td", {}, [button, phases, result]),
  ]);
  return { row, refresh };
}

export function mount(section, dorv) {
  const body = el("tbody");
  const note = el("p", { class: "models-note" });
  const table = el("table", { class: "models" }, [
    el("thead", {}, [
      el("tr", {}, ["Kind", "Model", "Size", "Status", "Path", "Download", ""].map((text) => el("th", {}, [text]))),
    ]),
    body,
  ]);
  const reload = el("button", {}, ["Reload"]);
  section.append(reload, note, table);

  async function load() {
    body.replaceChildren();
    note.textContent = "";
    const entries = [];
    try {
      for (const m of await dorv.invoke("model_catalog", {})) {
        entries.push({ ...m, kind: "language", statusCommand: "model_status", downloadCommand: "download_model" });
      }
      for (const m of await dorv.invoke("transcription_model_catalog", {})) {
        entries.push({
          ...m,
          kind: "speech-to-text",
          statusCommand: "transcription_model_status",
          downloadCommand: "download_transcription_model",
        });
      }
    } catch (err) {
      note.textContent = "catalog: " + errorText(err);
      note.classList.add("error");
    }
    for (const pack of DIARIZATION_PACKS) {
      entries.push({
        id: pack,
        label: pack,
        size: null,
        kind: "diarization",
        statusCommand: "transcription_model_status",
        downloadCommand: "download_transcription_model",
      });
    }
    const rows = entries.map((entry) => modelRow(dorv, entry));
    body.append(...rows.map((r) => r.row));
    // One status at a time: a check without a marker hashes the whole file.
    for (const r of rows) await r.refresh();
    section.dataset.loaded = "true";
  }
  reload.addEventListener("click", load);
  load();
}
