// The "Transcription" panel: what the speech-to-text runtime reports, as it reports it.
// - its status lines ("dorv://transcribe-status": warming a model, loaded, failed), newest first;
// - its jobs: a line when one starts ("dorv://transcribe-start") and each finished job's record
//   ("dorv://transcribe-log") as it arrives;
// - the earlier jobs: the edge log's "transcribe" records (newest 200), read when the panel
//   mounts and on the Refresh button.
// The runtime sends everything; the page has no command of its own for it. All text is shown
// as text.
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

function prependLine(list, text) {
  list.prepend(el("li", {}, [text]));
  while (list.children.length > MAX_LINES) list.lastElementChild.remove();
}

export function mount(section, dorv) {
  const current = el("p", { class: "transcription-status" }, ["No status from the speech-to-text runtime yet."]);
  const history = el("ol", { class: "transcription-history", reversed: true });
  const jobs = el("ol", { class: "transcription-jobs", reversed: true });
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

  section.append(
    current, history,
    el("h3", {}, ["Jobs"]), jobs,
    el("h3", {}, ["Earlier jobs ", refresh]), recordsNote, records);

  dorv.listen("dorv://transcribe-status", (event) => {
    current.textContent = statusText(event.payload);
    prependLine(history, new Date().toLocaleTimeString() + "  " + statusText(event.payload));
  });
  dorv.listen("dorv://transcribe-start", () => {
    prependLine(jobs, new Date().toLocaleTimeString() + "  a job started");
  });
  dorv.listen("dorv://transcribe-log", (event) => {
    prependLine(jobs, new Date().toLocaleTimeString() + "  " + recordText(event.payload));
  });
  loadHistory();
}
