// The Models panel's pure helpers (node --test): sizes as people read them, and progress
// messages, which arrive as JSON text.
import { test } from "node:test";
import assert from "node:assert/strict";

import { downloadText, formatSize, parseProgress } from "../assets/panels/models.js";

test("sizes", () => {
  assert.equal(formatSize(643854), "628.8 KiB");
  assert.equal(formatSize(2740937888), "2.6 GiB");
  assert.equal(formatSize(12), "12 B");
});

test("progress messages", () => {
  assert.deepEqual(parseProgress('{"downloaded":1,"total":2,"done":false}'), { downloaded: 1, total: 2, done: false });
  assert.deepEqual(parseProgress({ downloaded: 3, total: 3, done: true }), { downloaded: 3, total: 3, done: true });
  assert.equal(parseProgress("not json"), null);
});

test("whether a download can run", () => {
  assert.equal(downloadText({ ready: true, detail: "every SHA-256 digest is pinned in this build" }),
    "ready (every SHA-256 digest is pinned in this build)");
  assert.equal(downloadText({ ready: false, detail: "m.gguf: no pinned SHA-256 digest in this build" }),
    "cannot run: m.gguf: no pinned SHA-256 digest in this build");
  assert.equal(downloadText({ ready: false }), "cannot run: no reason given");
  assert.equal(downloadText(undefined), "unknown");
});
