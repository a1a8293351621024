// The recorder bar's page: a 52-pixel strip with the session's state and running time, start
// and stop, both mutes, a screenshot (its path shown), a note field (the bar widens to 320 while it is open), hide and a drag
// handle. A manual start from the tray (taken on open, or announced while open) starts a
// recording when none runs.
import { el } from "./ui.js";

const { invoke, listen } = window.__DORV__;
const NARROW = 52;
const WIDE = 320;
const HEIGHT = 328;

let state = { phase: "idle", active: false, started_at_ms: null };
let mutes = { mic_muted: false, system_muted: false };

const dot = el("span", { class: "rec-dot", "data-bar-phase": "idle" });
const elapsed = el("span", { class: "bar-elapsed", "data-bar-elapsed": "" }, ["--:--"]);
const message = el("span", { class: "bar-message", "data-bar-message": "" });
const startStop = el("button", { class: "bar-button", title: "Start recording", onclick: startOrStop }, ["\u25CF"]);
const mic = el("button", { class: "bar-button", title: "Mute microphone", onclick: () => toggleMute("mic") }, ["Mic"]);
const sys = el("button", { class: "bar-button", title: "Mute system audio", onclick: () => toggleMute("system") }, ["Sys"]);
const shot = el("button", { class: "bar-button", title: "Screenshot", "data-bar-shot": "", onclick: screenshot }, ["\u25A3"]);
const noteButton = el("button", { class: "bar-button", title: "Add a note", onclick: () => openNote(true) }, ["\u270E"]);
const hide = el("button", { class: "bar-button", title: "Hide", onclick: () => invoke("recorder_bar_hide", {}) }, ["\u00D7"]);
const drag = el("div", { class: "bar-drag", title: "Move" }, ["\u22EE\u22EE"]);
const noteInput = el("input", { class: "bar-note-input", placeholder: "Note", "data-bar-note": "" });
const noteForm = el("form", { class: "bar-note", hidden: true }, [
  noteInput,
  el("button", { type: "submit" }, ["Add"]),
  el("button", { type: "button", onclick: () => openNote(false) }, ["Close"]),
]);

function say(text) {
  message.textContent = text;
  message.title = text;
}

function render() {
  dot.dataset.barPhase = state.phase;
  const recording = state.phase === "recording";
  startStop.textContent = recording ? "\u25A0" : "\u25CF";
  startStop.title = recording ? "Stop recording" : "Start recording";
  startStop.disabled = state.phase === "finalizing";
  mic.classList.toggle("muted", mutes.mic_muted);
  sys.classList.toggle("muted", mutes.system_muted);
  mic.title = mutes.mic_muted ? "Unmute microphone" : "Mute microphone";
  sys.title = mutes.system_muted ? "Unmute system audio" : "Mute system audio";
  tick();
}

function tick() {
  if (state.phase !== "recording" || typeof state.started_at_ms !== "number") {
    elapsed.textContent = state.phase === "finalizing" ? "\u2026" : "--:--";
    return;
  }
  const secs = Math.max(0, Math.floor((Date.now() - state.started_at_ms) / 1000));
  const mm = String(Math.floor(secs / 60)).padStart(2, "0");
  const ss = String(secs % 60).padStart(2, "0");
  elapsed.textContent = `${mm}:${ss}`;
}

async function call(command, args = {}) {
  try {
    return await invoke(command, args);
  } catch (err) {
    say(String(err));
    return undefined;
  }
}

async function startOrStop() {
  if (state.phase === "recording") {
    const stopped = await call("recording_stop");
    if (stopped) {
      const faults = Array.isArray(stopped.capture_faults) ? stopped.capture_faults : [];
      say(["saved " + stopped.wav_path, ...faults.map(faultText)].join("; "));
    }
  } else if (state.phase === "idle") {
    const started = await call("recording_start", { outputDir: null, inputDevice: null, title: null });
    if (started) say("recording " + started.session_id);
  }
}

async function screenshot() {
  const path = await call("recording_capture_screenshot");
  if (path) say("screenshot " + path);
}

async function toggleMute(which) {
  const key = which === "mic" ? "mic_muted" : "system_muted";
  const command = which === "mic" ? "recording_set_mic_muted" : "recording_set_system_muted";
  await call(command, { muted: !mutes[key] });
  const m = await call("recording_mute_state");
  if (m) mutes = m;
  render();
}

async function openNote(open) {
  noteForm.hidden = !open;
  document.body.classList.toggle("wide", open);
  await call("plugin:window|set_size", { width: open ? WIDE : NARROW, height: HEIGHT });
  if (open) noteInput.focus();
}

noteForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const text = noteInput.value.trim();
  if (!text) return;
  if ((await call("recording_add_note", { text })) !== undefined) {
    noteInput.value = "";
    say("note added");
  }
  openNote(false);
});

drag.addEventListener("mousedown", (event) => {
  if (event.button === 0) call("plugin:window|start_dragging");
});

async function manualStart() {
  if (state.phase === "idle") await startOrStop();
}

// A side of the meeting that stopped being recorded, as "Microphone stopped at 12:34: …".
function faultText(fault) {
  const secs = Math.floor((fault.at_ms ?? 0) / 1000);
  const at = `${String(Math.floor(secs / 60)).padStart(2, "0")}:${String(secs % 60).padStart(2, "0")}`;
  const side = fault.side === "microphone" ? "Microphone" : "System audio";
  return `${side} stopped at ${at}: ${fault.error}`;
}

listen("recording:state", async (e) => {
  state = e.payload;
  const faults = Array.isArray(state.capture_faults) ? state.capture_faults : [];
  if (faults.length > 0) say(faults.map(faultText).join("; "));
  render();
  // A start resets both mutes and another window may have changed them: the state event is
  // the moment to read them again, so the bar never shows a live microphone as muted.
  const m = await call("recording_mute_state");
  if (m) mutes = m;
  render();
});
listen("recorder:manual-start", () => manualStart());

document.getElementById("root").replaceChildren(
  el("div", { class: "bar-strip" }, [drag, dot, elapsed, startStop, mic, sys, shot, noteButton, hide]),
  noteForm,
  message,
);

(async () => {
  const s = await call("recording_status");
  if (s) state = s;
  const m = await call("recording_mute_state");
  if (m) mutes = m;
  render();
  if (await call("recorder_take_manual_start")) await manualStart();
  setInterval(tick, 1000);
})();
