// The protected-browser driver's login cycle (prepare with its browser launch, values over the
// private pipe, submit, status, close) beside bench/browser_direct.cjs on the same site in the
// same run, alternating, median of 10 each. Also the driver's own launch of Chromium, timed
// by the direct script's identical launch.
//
// Usage: node bench/browser_bench.cjs
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { directCycle } = require("./browser_direct.cjs");

const root = path.join(__dirname, "..");
const shim = path.join(root, "tests/peers/browser/playwright_shim.cjs");
const driverSource = fs.readFileSync(path.join(root, "edge-core/src/dorv/edge/mcp/protected_browser_driver.js"), "utf8");
const values = { user: "bench-user", password: "bench-password" };
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

async function startSite() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "dorv-browser-bench-"));
  const child = spawn("node", [path.join(root, "tests/peers/browser/login_site.mjs"), dir], { stdio: ["ignore", "pipe", "ignore"] });
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
  const ready = JSON.parse(line);
  return { child, dir, spki: ready.spki, origin: `https://login.example.test:${ready.port}` };
}

function startDriver(site) {
  const settings = JSON.stringify({ playwright_module: shim, headless: true, certificate_spki: [site.spki] });
  const child = spawn("node", ["-e", driverSource, "--", settings], { stdio: ["pipe", "pipe", "pipe"] });
  // The child's descriptor 2 is our write end here: node gives us the parent's side of a pipe.
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  lines.on("line", (line) => { const m = JSON.parse(line); waiting.get(m.id)?.(m.result); waiting.delete(m.id); });
  let id = 0;
  const call = (name, args) => new Promise((resolve) => {
    id += 1;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } }) + "\n");
  }).then((result) => {
    if (result.isError) throw new Error(`${name} failed`);
    return JSON.parse(result.content[0].text);
  });
  return { child, call, privateWrite: (text) => child.stderr.write(text) };
}

async function driverCycle(driver, site) {
  const started = Date.now();
  const ready = await driver.call("__edge_browser_prepare", {
    origin: site.origin, page_url: `${site.origin}/good`, submit_url: `${site.origin}/session`, form_selector: "#login",
    bindings: [{ selector: "#user", field: "user" }, { selector: "#pass", field: "password" }], actions: [],
    address: "127.0.0.1",
  });
  driver.privateWrite(JSON.stringify({ session: ready.session, values }) + "\n");
  const submitted = await driver.call("__edge_browser_submit", { session: ready.session });
  await driver.call("__edge_browser_status", { session: ready.session });
  await driver.call("__edge_browser_close", {});
  if (submitted.status !== 200) throw new Error("driver cycle: status");
  return Date.now() - started;
}

(async () => {
  const site = await startSite();
  const playwright = require(shim);
  const driver = startDriver(site);
  const viaDriver = [];
  const direct = [];
  const launches = [];
  await driverCycle(driver, site);  // warm the disk cache for both
  for (let i = 0; i < 10; i += 1) {
    viaDriver.push(await driverCycle(driver, site));
    const d = await directCycle(playwright, site, values);
    direct.push(d.totalMs);
    launches.push(d.launchMs);
  }
  const a = median(viaDriver);
  const b = median(direct);
  console.log(`protected-browser login cycle, median of 10: driver ${a} ms, playwright-core alone ${b} ms, ` +
    `ratio ${(a / b).toFixed(2)}; Chromium launch ${median(launches)} ms`);
  driver.child.stdin.end();
  site.child.kill();
  fs.rmSync(site.dir, { recursive: true, force: true });
})().catch((e) => { console.error(e); process.exit(1); });
