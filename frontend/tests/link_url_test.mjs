// The link URL built from the API base, and the sign-in deep link (node --test).
import { test } from "node:test";
import assert from "node:assert/strict";

import { buildLinkUrl, parseSignInLink } from "../assets/link_url.js";

const info = {
  deviceId: "3f0c2a4e-1111-4222-8333-444455556666",
  deviceName: "My Box",
  os: "Linux (x86_64)",
  appVersion: "0.5.1",
  inferenceCapable: true,
  toolsCapable: false,
  transcribeCapable: true,
};
const query =
  "client_type=desktop&device_id=3f0c2a4e-1111-4222-8333-444455556666&device_name=My+Box" +
  "&os=Linux+%28x86_64%29&app_version=0.5.1&inference_capable=true&tools_capable=false" +
  "&transcribe_capable=true&close_codes=v2";

test("the API base becomes the link URL", () => {
  const rows = [
    ["https://svc.example.com/api", `wss://svc.example.com/ws?${query}`],
    ["https://svc.example.com/api/", `wss://svc.example.com/ws?${query}`],
    ["http://127.0.0.1:8080/api", `ws://127.0.0.1:8080/ws?${query}`],
    ["https://svc.example.com/v2/api", `wss://svc.example.com/v2/ws?${query}`],
    ["https://svc.example.com", `wss://svc.example.com/ws?${query}`],
    ["https://user:pw@svc.example.com/api?x=1#f", `wss://svc.example.com/ws?${query}`],
  ];
  for (const [base, expected] of rows) assert.equal(buildLinkUrl(base, info), expected, base);
});

test("the model keys follow only when set", () => {
  const url = buildLinkUrl("https://svc.example.com/api", { ...info, inferenceModel: "qwen3-4b", transcribeModel: "" });
  assert.equal(url, `wss://svc.example.com/ws?${query}&inference_model=qwen3-4b`);
  const both = buildLinkUrl("https://svc.example.com/api", { ...info, inferenceModel: "a", transcribeModel: "b c" });
  assert.ok(both.endsWith("&close_codes=v2&inference_model=a&transcribe_model=b+c"));
});

test("a manageable device adds acp_manageable=true as the last pair, and only then", () => {
  const plain = buildLinkUrl("https://svc.example.com/base/api", info);
  assert.equal(buildLinkUrl("https://svc.example.com/base/api", { ...info, manageable: false }), plain);
  assert.equal(buildLinkUrl("https://svc.example.com/base/api", { ...info, manageable: true }), `${plain}&acp_manageable=true`);
  const models = { ...info, inferenceModel: "a", transcribeModel: "b", manageable: true };
  const url = new URL(buildLinkUrl("https://svc.example.com/base/api", models));
  assert.deepEqual([...url.searchParams].at(-1), ["acp_manageable", "true"]);
  assert.equal(url.searchParams.get("device_id"), info.deviceId);
  assert.equal(url.pathname, "/base/ws");
});

test("unusable API bases are refused", () => {
  for (const base of ["", "not a url", "ftp://svc.example.com/api", "wss://svc.example.com/api"]) {
    assert.throws(() => buildLinkUrl(base, info), base);
  }
});

test("sign-in deep links", () => {
  assert.deepEqual(
    parseSignInLink("zyq-desktop://signin?api=https%3A%2F%2Fsvc.example.com%2Fapi&token=a%2Bb%3D%26c"),
    { api: "https://svc.example.com/api", token: "a+b=&c" },
  );
  assert.equal(parseSignInLink("zyq-desktop://signin?api=https%3A%2F%2Fx"), null);
  assert.equal(parseSignInLink("zyq-desktop://other?api=x&token=y"), null);
  assert.equal(parseSignInLink("https://signin?api=x&token=y"), null);
  assert.equal(parseSignInLink("garbage"), null);
});

test("a sign-in link's host is declared only as the brand list reads", async () => {
  const { signInHost } = await import("../assets/link_url.js");
  const allowed = ["api.zyq.com", "*.Blob.Example.NET", "*.", "*", 42];
  const rows = [
    ["https://api.zyq.com/api", "api.zyq.com", true],
    ["https://API.ZYQ.com./api", "api.zyq.com", true],
    ["https://api.zyq.com:8443/api", "api.zyq.com", true],
    ["https://x.blob.example.net/api", "x.blob.example.net", true],
    ["https://a.b.blob.example.net/api", "a.b.blob.example.net", true],
    ["https://blob.example.net/api", "blob.example.net", false], // below, not the base itself
    ["https://evilblob.example.net/api", "evilblob.example.net", false],
    ["https://api.zyq.com.evil.com/api", "api.zyq.com.evil.com", false],
    ["https://api.zyq.com@evil.com/api", "evil.com", false],
    ["http://127.0.0.1:8080/api", "127.0.0.1", false], // loopback asks too
    ["http://localhost/api", "localhost", false],
    ["http://[::1]/api", "[::1]", false],
    ["https://xn--e1afmkfd.com/api", "xn--e1afmkfd.com", false],
  ];
  for (const [api, host, declared] of rows) {
    assert.deepEqual(signInHost(api, allowed), { host, declared }, api);
  }
  assert.equal(signInHost("not a url", allowed).declared, false);
  assert.equal(signInHost("https://api.zyq.com/api", undefined).declared, false);
});
