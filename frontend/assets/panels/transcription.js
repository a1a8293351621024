// The "Transcription" panel: the speech-to-text runtime's controls and what it reports.
// - a model picker (the transcription catalog, each model marked downloaded or not and, when
//   not, whether its download can run in this build and why not) with Start and Stop, which call `edge_transcription_start` / `edge_transcription_stop`;
// - its status lines ("dorv://transcribe-status": warming a model, loaded, failed; an empty one
//   means the runtime has no model loaded, shown as "off"), newest first;
// - its jobs: a line when one starts ("dorv://transcribe-start") and each finished job's record
//   ("dorv://transcribe-log") as it arrives;
// - each job's progress ("dorv://transcribe-progress"): chunks done of total while it runs,
//   then its transcript and the distinct speakers of its diarization;
// - the earlier jobs: the edge log's "transcribe" records (newest 200), read when the panel
//   mounts and on the Refresh button.
// All text is shown as text.
import { el } from "../ui.js";

export const id = "transcription";
export const title = "Transcription";

const MAX_LINES = 100;
const HISTORY_LIMIT = 200;

// A status payload as one line of text: a string as it is, anything else as JSON.
function statusText(payload) {
  if (payload === null || payload === undefined) return "(no status)";
  return typeof payload === "string" ? payload : JSON.stringify(payload);
}

// The runtime's status line: the empty status means no model is loaded.
export function runtimeStatusText(payload) {
  return payload === "" ? "off" : statusText(payload);
}

// One entry of the model picker: "Label (id) — downloaded", or "— not downloaded" with what
// the status record says of its download: "download ready" or "download cannot run: {why}".
export function modelOptionText(model, present, download) {
  const name = `${String(model.label ?? model.id)} (${String(model.id)})`;
  if (present) return `${name} — downloaded`;
  if (!download || typeof download !== "object") return `${name} — not downloaded`;
  if (download.ready === true) return `${name} — not downloaded, download ready`;
  return `${name} — not downloaded, download cannot run: ${String(download.detail ?? "no reason given")}`;
}

// One "transcribe" record as a line: "audio.wav ok: 12 segments, 30.4 s of audio in 2100 ms".
export function recordText(entry) {
  if (!entry || typeof entry !== "object") return statusText(entry);
  const file = String(entry.file ?? "?");
  if (entry.status === "ok") {
    return `${file} ok: ${entry.segments} segments, ${entry.audioSecs ?? "?"} s of audio in ${entry.durationMs} ms` +
      (entry.mode ? ` (${entry.mode})` : "");
  }
  if (entry.status === "error") return `${file} failed: ${String(entry.error ?? "")}`;
  return JSON.stringify(entry);
}

// One job's progress line: "file: 2 of 5 chunks done", or once it completed
// "file: completed, speakers SPEAKER_00, SPEAKER_01" (or "no speakers").
export function progressText(update) {
  const file = String(update?.file ?? update?.job ?? "?");
  if (update?.done) {
    const speakers = Array.isArray(update.speakers) ? update.speakers.map(String) : [];
    return `${file}: completed, ` + (speakers.length ? "speakers " + speakers.join(", ") : "no speakers");
  }
  return `${file}: ${update?.chunk ?? "?"} of ${update?.total ?? "?"} chunks done`;
}

function prependLine(list, text) {
  list.prepend(el("li", {}, [text]));
  while (list.children.length > MAX_LINES) list.lastElementChild.remove();
}

export function mount(section, dorv) {
  const current = el("p", { class: "transcription-status" }, ["No status from the speech-to-text runtime yet."]);
  const history = el("ol", { class: "transcription-history", reversed: true });
  const jobs = el("ol", { class: "transcription-jobs", reversed: true });
  const progress = el("ol", { class: "transcription-progress", reversed: true });
  const progressRows = new Map();  // job id -> its <li>
  const records = el("ol", { class: "transcription-records", reversed: true });
  const recordsNote = el("p", { class: "transcription-records-note" }, []);
  const refresh = el("button", { type: "button" }, ["Refresh"]);

  const loadHistory = async () => {
    try {
      const lines = await dorv.invoke("edge_logs", { limit: HISTORY_LIMIT, kind: "transcribe" });
      records.replaceChildren();
      for (const line of Array.isArray(lines) ? lines : []) {
        const when = typeof line.ts === "number" ? new Date(line.ts).toLocaleString() + "  " : "";
        records.prepend(el("li", {}, [when + recordText(line.entry)]));
      }
      recordsNote.textContent = records.children.length ? "" : "No transcriptions in the edge log.";
      recordsNote.classList.remove("error");
    } catch (err) {
      recordsNote.textContent = "edge_logs failed: " + String(err);
      recordsNote.classList.add("error");
    }
  };
  refresh.addEventListener("click", loadHistory);

  const picker = el("select", { class: "transcription-model" }, []);
  const start = el("button", { type: "button" }, ["Start"]);
  const stop = el("button", { type: "button" }, ["Stop"]);
  const controlNote = el("p", { class: "transcription-control-note" }, []);
  const report = (text, isError) => {
    controlNote.textContent = text;
    controlNote.classList.toggle("error", Boolean(isError));
  };
  const loadModels = async () => {
    try {
      const catalog = await dorv.invoke("transcription_model_catalog", {});
      picker.replaceChildren();
      for (const model of Array.isArray(catalog) ? catalog : []) {
        let present = false;
        let download = null;
        try {
          const record = await dorv.invoke("transcription_model_status", { id: model.id });
          present = Boolean(record.present);
          download = record.download ?? null;
        } catch (_) {
          present = false;
        }
        picker.append(el("option", { value: String(model.id) }, [modelOptionText(model, present, download)]));
      }
    } catch (err) {
      report("transcription_model_catalog failed: " + String(err), true);
    }
  };
  start.addEventListener("click", async () => {
    if (!picker.value) return;
    try {
      await dorv.invoke("edge_transcription_start", { model: picker.value });
      report("", false);
    } catch (err) {
      report("edge_transcription_start failed: " + String(err), true);
    }
  });
  stop.addEventListener("click", async () => {
    try {
      await dorv.invoke("edge_transcription_stop", {});
      report("", false);
    } catch (err) {
      report("edge_transcription_stop failed: " + String(err), true);
    }
  });

  section.append(
    el("p", { class: "transcription-controls" }, [picker, " ", start, " ", stop]), controlNote,
    current, history,
    el("h3", {}, ["Jobs"]), jobs,
    el("h3", {}, ["Progress and results"]), progress,
    el("h3", {}, ["Earlier jobs ", refresh]), recordsNote, records);

  dorv.listen("dorv://transcribe-status", (event) => {
    current.textContent = runtimeStatusText(event.payload);
    prependLine(history, new Date().toLocaleTimeString() + "  " + runtimeStatusText(event.payload));
  });
  dorv.listen("dorv://transcribe-start", () => {
    prependLine(jobs, new Date().toLocaleTimeString() + "  a job started");
  });
  dorv.listen("dorv://transcribe-progress", (event) => {
    const update = event.payload ?? {};
    const key = String(update.job ?? "");
    let row = progressRows.get(key);
    if (!row) {
      row = el("li", {}, [el("span", { class: "transcription-progress-line" }, []),
        el("p", { class: "transcription-transcript" }, [])]);
      progressRows.set(key, row);
      progress.prepend(row);
      while (progress.children.length > MAX_LINES) {
        const last = progress.lastElementChild;
        for (const [id, node] of progressRows) if (node === last) progressRows.delete(id);
        last.remove();
      }
    }
    row.querySelector(".transcription-progress-line").textContent = progressText(update);
    row.querySelector(".transcription-transcript").textContent = update.done ? String(update.transcript ?? "") : "";
  });
  dorv.listen("dorv://transcribe-log", (event) => {
    prependLine(jobs, new Date().toLocaleTimeString() + "  " + recordText(event.payload));
  });
  loadModels();
  loadHistory();
}
