// The "Transcription" panel: what the speech-to-text runtime reports about itself (its
// "dorv://transcribe-status" lines: warming a model, loaded, failed), newest first. The
// runtime sends them; the page only listens. Lines are shown as text.
import { el } from "../ui.js";

export const id = "transcription";
export const title = "Transcription";

const MAX_LINES = 100;

// A status payload as one line of text: a string as it is, anything else as JSON.
function statusText(payload) {
  if (payload === null || payload === undefined) return "(no status)";
  return typeof payload === "string" ? payload : JSON.stringify(payload);
}

export function mount(section, dorv) {
  const current = el("p", { class: "transcription-status" }, ["No status from the speech-to-text runtime yet."]);
  const history = el("ol", { class: "transcription-history", reversed: true });
  section.append(current, history);
  dorv.listen("dorv://transcribe-status", (event) => {
    const line = new Date().toLocaleTimeString() + "  " + statusText(event.payload);
    current.textContent = statusText(event.payload);
    history.prepend(el("li", {}, [line]));
    while (history.children.length > MAX_LINES) history.lastElementChild.remove();
  });
}
