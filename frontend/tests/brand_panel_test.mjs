// The Brand panel's page-side checks (node --test): the headers box is read as a JSON object
// of strings before anything is sent, and fetched bytes are shown as a count and a text head.
import { test } from "node:test";
import assert from "node:assert/strict";

import { describeBytes, readHeaders } from "../assets/panels/brand.js";

test("headers must be a JSON object of strings", () => {
  const rows = [
    ["", { headers: {} }],
    ["  ", { headers: {} }],
    ['{"A": "1", "a": ""}', { headers: { A: "1", a: "" } }],
    ["[]", { error: "headers: expected a JSON object of strings" }],
    ["null", { error: "headers: expected a JSON object of strings" }],
    ['"x"', { error: "headers: expected a JSON object of strings" }],
    ['{"A": 1}', { error: 'headers: the value of "A" is not a string' }],
  ];
  for (const [text, expected] of rows) assert.deepEqual(readHeaders(text), expected, text);
  assert.match(readHeaders("{").error, /^headers: not JSON: /);
});

test("fetched bytes: the count and the first KiB as text", () => {
  assert.equal(describeBytes(""), "0 bytes\n");
  assert.equal(describeBytes(Buffer.from("héllo").toString("base64")), "6 bytes\nhéllo");
  assert.equal(describeBytes(Buffer.from([0x61, 0xff, 0x62]).toString("base64")), "3 bytes\na\ufffdb");
  const big = Buffer.alloc(5000, 0x41);
  assert.equal(describeBytes(big.toString("base64")), "5000 bytes\n" + "A".repeat(1024));
});
