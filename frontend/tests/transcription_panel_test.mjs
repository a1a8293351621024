// The Transcription panel's record lines (node --test): completed and failed records, and
// anything else shown as its JSON text.
import { test } from "node:test";
import assert from "node:assert/strict";

import { recordText } from "../assets/panels/transcription.js";

test("record lines", () => {
  assert.equal(recordText({ mode: "tiny", file: "audio.wav", status: "ok", segments: 2, audioSecs: 30.4, durationMs: 812 }),
    "audio.wav ok: 2 segments, 30.4 s of audio in 812 ms (tiny)");
  assert.equal(recordText({ mode: "tiny", file: "ws_1", status: "error", error: "read failed" }), "ws_1 failed: read failed");
  assert.equal(recordText({ status: "ok", segments: 0, audioSecs: null, durationMs: 0 }), "? ok: 0 segments, ? s of audio in 0 ms");
  assert.equal(recordText({ odd: true }), '{"odd":true}');
  assert.equal(recordText("text"), "text");
  assert.equal(recordText(null), "(no status)");
});
