// Recording sessions: start and stop with an output folder, a microphone chosen from the device
// list (or the default) and a title; the
// live "recording:state"; both mutes; the blocked reason; notes; a screenshot and the ones taken; the
// recorder bar. Every answer and error is shown as text.
import { el, field, run, show } from "../ui.js";

export const id = "recording";
export const title = "Recording";

function stateLine(state) {
  if (!state || typeof state !== "object") return "unknown";
  if (state.phase === "idle") return "idle";
  const line = `${state.phase} ${state.session_id ?? ""} -> ${state.wav_path ?? ""}`;
  const faults = Array.isArray(state.capture_faults) ? state.capture_faults : [];
  return [line, ...faults.map(faultLine)].join("; ");
}

// A side of the meeting that stopped being recorded: "system audio stopped at 01:05: …".
function faultLine(fault) {
  const secs = Math.floor((fault.at_ms ?? 0) / 1000);
  const at = `${String(Math.floor(secs / 60)).padStart(2, "0")}:${String(secs % 60).padStart(2, "0")}`;
  return `${fault.side === "microphone" ? "microphone" : "system audio"} stopped at ${at}: ${fault.error}`;
}

export function mount(section, dorv) {
  const [dirRow, dirInput] = field("Output folder", { name: "outputDir", placeholder: "empty: Documents" });
  const deviceInput = el("select", { name: "inputDevice" }, [el("option", { value: "" }, ["(default device)"])]);
  const deviceRow = el("label", { class: "field" }, [
    el("span", {}, ["Input device"]),
    deviceInput,
    " ",
    el("button", { type: "button", "data-action": "recording-devices", onclick: () => refreshDevices() }, ["Refresh"]),
  ]);
  const [titleRow, titleInput] = field("Title", { name: "title" });
  const [reasonRow, reasonInput] = field("Blocked reason", { name: "reason", placeholder: "empty clears it" });
  const [noteRow, noteInput] = field("Note", { name: "note" });
  const stateView = el("p", { "data-recording-state": "" }, ["idle"]);
  const muteView = el("p", { "data-recording-mutes": "" }, [""]);
  const out = el("pre", { "data-recording-out": "" });

  const orNull = (value) => (value === "" ? null : value);

  // Keeps the chosen id when it is still listed; "" sends no inputDevice (the default).
  async function refreshDevices() {
    try {
      const devices = await dorv.invoke("recording_list_input_devices", {});
      const chosen = deviceInput.value;
      deviceInput.replaceChildren(el("option", { value: "" }, ["(default device)"]));
      for (const d of devices) {
        const label = `${d.name} (${d.id})${d.is_default ? " [default]" : ""}`;
        deviceInput.append(el("option", { value: d.id, "data-default": d.is_default ? "true" : "false" }, [label]));
      }
      deviceInput.value = [...deviceInput.options].some((o) => o.value === chosen) ? chosen : "";
    } catch (err) {
      show(out, err, true);
    }
  }

  async function refreshMutes() {
    try {
      const m = await dorv.invoke("recording_mute_state", {});
      muteView.textContent = `microphone ${m.mic_muted ? "muted" : "on"}, system audio ${m.system_muted ? "muted" : "on"}`;
      micButton.textContent = m.mic_muted ? "Unmute microphone" : "Mute microphone";
      sysButton.textContent = m.system_muted ? "Unmute system audio" : "Mute system audio";
      micButton.dataset.muted = String(m.mic_muted);
      sysButton.dataset.muted = String(m.system_muted);
    } catch (err) {
      show(out, err, true);
    }
  }
  async function toggle(button, command) {
    await run(out, dorv, command, { muted: button.dataset.muted !== "true" });
    await refreshMutes();
  }
  const micButton = el("button", { onclick: () => toggle(micButton, "recording_set_mic_muted") }, ["Mute microphone"]);
  const sysButton = el("button", { onclick: () => toggle(sysButton, "recording_set_system_muted") }, ["Mute system audio"]);

  dorv.listen("recording:state", (e) => {
    stateView.textContent = stateLine(e.payload);
    refreshMutes();
  });

  section.append(
    dirRow,
    deviceRow,
    titleRow,
    el("div", {}, [
      el("button", {
        "data-action": "recording-start",
        onclick: () =>
          run(out, dorv, "recording_start", {
            outputDir: orNull(dirInput.value),
            inputDevice: orNull(deviceInput.value),
            title: orNull(titleInput.value),
          }),
      }, ["Start"]),
      " ",
      el("button", { "data-action": "recording-stop", onclick: () => run(out, dorv, "recording_stop", {}) }, ["Stop"]),
      " ",
      el("button", {
        onclick: async () => {
          const s = await run(out, dorv, "recording_status", {});
          if (s) stateView.textContent = stateLine(s);
        },
      }, ["Status"]),
    ]),
    stateView,
    el("div", {}, [micButton, " ", sysButton]),
    muteView,
    reasonRow,
    el("button", { onclick: () => run(out, dorv, "recording_set_blocked", { reason: orNull(reasonInput.value) }) }, [
      "Set blocked reason",
    ]),
    noteRow,
    el("div", {}, [
      el("button", {
        onclick: async () => {
          await run(out, dorv, "recording_add_note", { text: noteInput.value });
          noteInput.value = "";
        },
      }, ["Add note"]),
      " ",
      el("button", { onclick: () => run(out, dorv, "recording_take_notes", {}) }, ["Take notes"]),
      " ",
      el("button", { "data-action": "recording-screenshot", onclick: () => run(out, dorv, "recording_capture_screenshot", {}) }, [
        "Screenshot",
      ]),
      " ",
      el("button", { onclick: () => run(out, dorv, "recording_take_screenshots", {}) }, ["Take screenshots"]),
      " ",
      el("button", { onclick: () => run(out, dorv, "recorder_bar_hide", {}) }, ["Hide recorder bar"]),
    ]),
    out,
  );
  refreshMutes();
  refreshDevices();
}
