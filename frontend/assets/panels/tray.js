// The tray menu's model, edited as JSON and sent with `update_tray`; the tray title; and the
// events that menu clicks send back.
import { el, field, run, show } from "../ui.js";

export const id = "tray";
export const title = "Tray";

const SAMPLE = {
  authenticated: true,
  recording: false,
  showEventNames: false,
  menubarTitle: "Standup in 5 min",
  nextMeeting: {
    title: "Standup",
    timeLabel: "10:00 – 10:15",
    joinLabel: "Join Zoom meeting",
    joinUrl: "https://zoom.us/j/123",
    joinPlatform: "zoom",
  },
  upcoming: ["11:00 Design review", "14:30 1:1"],
  people: ["Ann Example", "Bo Sample"],
  emptyLabel: null,
  pendingLink: false,
  autopilot: true,
};

const EVENTS = [
  "tray:join",
  "tray:toggle-event-names",
  "tray:check-updates",
  "tray:toggle-autopilot",
  "recorder:manual-start",
];

export function mount(section, dorv) {
  const model = el("textarea", { rows: 18, cols: 60, spellcheck: "false" });
  model.value = JSON.stringify(SAMPLE, null, 2);
  const out = el("pre");
  const events = el("pre");
  const [titleRow, titleInput] = field("Title", { placeholder: "empty clears it" });

  function send() {
    let parsed;
    try {
      parsed = JSON.parse(model.value);
    } catch (err) {
      show(out, "not JSON: " + String(err), true);
      return;
    }
    run(out, dorv, "update_tray", { model: parsed });
  }

  const log = [];
  for (const name of EVENTS) {
    dorv.listen(name, () => {
      log.unshift(new Date().toLocaleTimeString() + "  " + name);
      log.length = Math.min(log.length, 20);
      show(events, log.join("\n"));
    });
  }

  section.append(
    el("p", {}, ["The model the front end sends to draw the tray menu (every key optional)."]),
    model,
    el("div", {}, [
      el("button", { onclick: send }, ["Send with update_tray"]),
      " ",
      el("button", {
        onclick: () => {
          model.value = "{}";
          send();
        },
      }, ["Signed-out menu"]),
    ]),
    out,
    titleRow,
    el("button", {
      onclick: () => run(out, dorv, "set_tray_title", { title: titleInput.value || null }),
    }, ["Set tray title"]),
    el("h3", {}, ["Events from the menu"]),
    events,
    el("button", { onclick: () => run(out, dorv, "recorder_take_manual_start", {}) }, [
      "Take manual start",
    ]),
  );
}
