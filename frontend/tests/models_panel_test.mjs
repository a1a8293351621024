// The Models panel's pure helpers (node --test): sizes as people read them, and progress
// messages, which arrive as JSON text.
import { test } from "node:test";
import assert from "node:assert/strict";

import { formatSize, parseProgress } from "../assets/panels/models.js";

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
