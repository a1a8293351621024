// The Transcription panel's lines (node --test): completed and failed records, anything else shown
// as its JSON text, the runtime's status ("off" when empty) and the model picker's entries.
import { test } from "node:test";
import assert from "node:assert/strict";

import { modelOptionText, progressText, recordText, runtimeStatusText } from "../assets/panels/transcription.js";

test("record lines", () => {
  assert.equal(recordText({ mode: "tiny", file: "audio.wav", status: "ok", segments: 2, audioSecs: 30.4, durationMs: 812 }),
    "audio.wav ok: 2 segments, 30.4 s of audio in 812 ms (tiny)");
  assert.equal(recordText({ mode: "tiny", file: "ws_1", status: "error", error: "read failed" }), "ws_1 failed: read failed");
  assert.equal(recordText({ status: "ok", segments: 0, audioSecs: null, durationMs: 0 }), "? ok: 0 segments, ? s of audio in 0 ms");
  assert.equal(recordText({ odd: true }), '{"odd":true}');
  assert.equal(recordText("text"), "text");
  assert.equal(recordText(null), "(no status)");
});

test("runtime status and model picker lines", () => {
  assert.equal(runtimeStatusText(""), "off");
  assert.equal(runtimeStatusText("⟳ warming (tiny)"), "⟳ warming (tiny)");
  assert.equal(runtimeStatusText(null), "(no status)");
  assert.equal(modelOptionText({ id: "tiny", label: "Tiny" }, true), "Tiny (tiny) — downloaded");
  assert.equal(modelOptionText({ id: "x" }, false), "x (x) — not downloaded");
  assert.equal(modelOptionText({ id: "x" }, false, { ready: true, detail: "the host states the SHA-256 digests" }),
    "x (x) — not downloaded, download ready");
  assert.equal(modelOptionText({ id: "x" }, false, { ready: false, detail: "a.onnx: no download location in this build" }),
    "x (x) — not downloaded, download cannot run: a.onnx: no download location in this build");
  assert.equal(modelOptionText({ id: "x" }, true, { ready: false, detail: "y" }), "x (x) — downloaded");
});

test("progress lines", () => {
  assert.equal(progressText({ job: "ws_1", file: "audio.wav", chunk: 2, total: 5 }), "audio.wav: 2 of 5 chunks done");
  assert.equal(progressText({ job: "ws_1", file: "audio.wav", done: true, transcript: "hi", speakers: ["SPEAKER_00", "SPEAKER_03"] }),
    "audio.wav: completed, speakers SPEAKER_00, SPEAKER_03");
  assert.equal(progressText({ job: "ws_2", done: true, transcript: "", speakers: [] }), "ws_2: completed, no speakers");
  assert.equal(progressText({}), "?: ? of ? chunks done");
});
