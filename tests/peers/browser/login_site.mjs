// The protected-browser driver's test site: HTTPS on 127.0.0.1 under the name
// login.example.test (the driver maps the name to the address), with a certificate made here
// by openssl that no root signs, so only its SPKI pin opens it. A second server on another
// port is the "other origin" that nothing may reach.
//
// Usage: node login_site.mjs WORK_DIR
// Prints one JSON line {"port", "other_port", "spki"} once both listen, then serves until
// killed. Every request of both servers is appended to WORK_DIR/requests.jsonl as
// {"server": "main"|"other", "method", "path", "body"} before it is answered.
import { execFileSync } from "node:child_process";
import { createHash, createPublicKey } from "node:crypto";
import { appendFileSync, readFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";

const dir = process.argv[2];
const keyPath = path.join(dir, "site-key.pem");
const certPath = path.join(dir, "site-cert.pem");
execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
  "-keyout", keyPath, "-out", certPath, "-days", "2", "-subj", "/CN=login.example.test",
  "-addext", "subjectAltName=DNS:login.example.test,IP:127.0.0.1"], { stdio: "ignore" });
const key = readFileSync(keyPath);
const cert = readFileSync(certPath);
const spki = createHash("sha256")
  .update(createPublicKey(cert).export({ type: "spki", format: "der" }))
  .digest("base64");
const logPath = path.join(dir, "requests.jsonl");

let origin = "";
let other = "";

function html(res, body, status = 200, headers = {}) {
  res.writeHead(status, { "content-type": "text/html; charset=utf-8", ...headers });
  res.end(`<!doctype html><html><head><title>t</title></head><body>${body}</body></html>`);
}

const inputs = `<input id="user" name="user" type="text"><input id="pass" name="pass" type="password">`;
const form = (action, extra = "", attrs = 'method="post"') =>
  `<form id="login" ${attrs} action="${action}">${inputs}${extra}<button id="go" type="submit">Sign in</button></form>`;
const welcome = `<p id="welcome">welcome</p><button id="next" onclick="location.href='/next'">Next</button>` +
  `<button class="twin">a</button><button class="twin">b</button>`;

const pages = {
  "/good": () => form("/session"),
  "/two-forms": () => form("/session") + form("/session"),
  "/elsewhere": () => form("/other-action"),
  "/get-form": () => form("/session", "", 'method="get"'),
  "/hidden": () => form("/session", `<input id="secret" name="secret" type="hidden">`),
  "/disabled": () => form("/session", `<input id="off" name="off" type="text" disabled>`),
  "/readonly": () => form("/session", `<input id="ro" name="ro" type="text" readonly>`),
  "/see-other": () => form("/session-303"),
  "/off-origin": () => form("/session-off"),
  "/leaky": () => form("/session") +
    `<script>
      fetch("${other}/fetched").catch(() => {});
      try { new WebSocket("${other.replace("https:", "wss:")}/socket"); } catch (e) {}
      window.open("${other}/popup");
    </script>`,
  "/welcome": () => welcome,
  "/next": () => `<p id="done">next</p>`,
  "/missing": null,
};

function handler(server) {
  return (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "https://x");
      const body = Buffer.concat(chunks).toString("utf8");
      appendFileSync(logPath, JSON.stringify({ server, method: req.method, path: url.pathname, body }) + "\n");
      if (server === "other") return html(res, "other");
      if (req.method === "POST" && url.pathname === "/session") return html(res, welcome);
      if (req.method === "POST" && url.pathname === "/session-303") {
        res.writeHead(303, { location: "/welcome" });
        return res.end();
      }
      if (req.method === "POST" && url.pathname === "/session-off") {
        res.writeHead(302, { location: `${other}/landing` });
        return res.end();
      }
      const page = pages[url.pathname];
      if (req.method === "GET" && page) return html(res, page());
      return html(res, "not found", 404);
    });
  };
}

const main = https.createServer({ key, cert }, handler("main"));
const second = https.createServer({ key, cert }, handler("other"));
await new Promise((resolve) => main.listen(0, "127.0.0.1", resolve));
await new Promise((resolve) => second.listen(0, "127.0.0.1", resolve));
origin = `https://login.example.test:${main.address().port}`;
other = `https://127.0.0.1:${second.address().port}`;
process.stdout.write(JSON.stringify({ port: main.address().port, other_port: second.address().port, spki }) + "\n");
