// The meeting detector: the snapshot (microphone in use and the meeting window) and whether
// another application records a microphone, on demand or refreshed every 2 s; the
// "meeting:detected" and "meeting:ended" events with their arrival times; a line for the
// detector's debug log. Every answer and error is shown as text.
import { el, field, run, show } from "../ui.js";

export const id = "detector";
export const title = "Detector";

const REFRESH_MS = 2000;

function snapshotLine(s) {
  if (!s || typeof s !== "object") return "unknown";
  if (!s.active) return "microphone not in use";
  if (s.platform === null) return "microphone in use, no meeting window";
  return `${s.platform}: ${s.title}`;
}

export function mount(section, dorv) {
  const snapshotView = el("p", { "data-detector-snapshot": "" }, ["-"]);
  const otherView = el("p", { "data-detector-other": "" }, ["-"]);
  const events = el("ul", { "data-detector-events": "" });
  const [logRow, logInput] = field("Debug log line", { name: "msg" });
  const out = el("pre", { "data-detector-out": "" });
  const autoBox = el("input", { type: "checkbox", "data-detector-auto": "" });
  let timer = null;

  async function refresh() {
    try {
      snapshotView.textContent = snapshotLine(await dorv.invoke("detector_snapshot", {}));
      const other = await dorv.invoke("detector_other_input_active", {});
      otherView.textContent = other ? "another application records a microphone" : "no other application records";
    } catch (err) {
      show(out, err, true);
    }
  }

  function addEvent(text) {
    const time = new Date().toLocaleTimeString();
    events.prepend(el("li", {}, [`${time} ${text}`]));
  }

  dorv.listen("meeting:detected", (e) => addEvent("detected " + snapshotLine(e.payload)));
  dorv.listen("meeting:ended", () => addEvent("ended"));

  autoBox.addEventListener("change", () => {
    if (timer) clearInterval(timer);
    timer = autoBox.checked ? setInterval(refresh, REFRESH_MS) : null;
    if (autoBox.checked) refresh();
  });

  section.append(
    el("div", {}, [
      el("button", { "data-action": "detector-refresh", onclick: refresh }, ["Refresh"]),
      " ",
      el("label", {}, [autoBox, " every 2 s"]),
    ]),
    snapshotView,
    otherView,
    el("h3", {}, ["Meeting events"]),
    events,
    logRow,
    el("button", {
      "data-action": "detector-log",
      onclick: async () => {
        if ((await run(out, dorv, "detector_log", { msg: logInput.value })) !== undefined) logInput.value = "";
      },
    }, ["Write to debug log"]),
    out,
  );
}
