// The protected-browser driver: a small MCP server that logs into one configured HTTPS form in
// a Chromium of the user's Playwright module, with values that arrive only on descriptor 2 (a
// private pipe from the desktop), and may then click named buttons.
//
// It is started as `node -e <this text> -- <settings JSON>`; the settings are
// {playwright_module, headless, certificate_spki}. Linux refuses one argument over 128 KiB,
// so this text must stay below that (the build checks it).
//
// What it promises: no page content, value or internal error text ever leaves the process;
// every failure closes the session and answers one fixed result; every breach of the input
// rules ends the process with status 0 after closing the browser; nothing waits longer than
// the operation limit except a submit waiting for its values, which a close ends.
"use strict";

// Before anything else: descriptor 2 is the private pipe and gets exactly one reader (ours,
// below). Left alone, Node would open a second handle on it for process.stderr (two handles on
// one descriptor crash the process) and write its warnings there.
{
  const { Writable } = require("stream");
  const sink = new Writable({ write(_chunk, _encoding, done) { done(); } });
  Object.defineProperty(process, "stderr", { value: sink, configurable: true, writable: true });
  const silent = () => {};
  console.error = silent;
  console.warn = silent;
  process.removeAllListeners("warning");
  process.on("warning", silent);
}

// Every limit of the driver. A prefix run before this text may shorten them through
// `globalThis.__edgeBrowserLimitOverrides` (known keys, positive integers only).
const LIMITS = (() => {
  const limits = {
    operationMs: 15000,          // launch, page and navigation time-outs, the form's answer
    idleMs: 300000,              // a session without a tool call for this long is closed
    inputBytes: 2097152,         // largest unread standard-input text
    privateInputBytes: 1048576,  // largest unread private text
    queue: 32,                   // requests waiting or running at once
    minBindings: 1,
    maxBindings: 4,
    maxActions: 16,
    maxValueBytes: 65536,
  };
  const overrides = globalThis.__edgeBrowserLimitOverrides;
  if (overrides && typeof overrides === "object") {
    for (const name of Object.keys(limits)) {
      const value = overrides[name];
      if (Number.isSafeInteger(value) && value > 0) limits[name] = value;
    }
  }
  return Object.freeze(limits);
})();

const PROTOCOL_VERSION = "2025-06-18";
const SERVER_INFO = Object.freeze({ name: "edge-protected-browser", version: "1" });
const FAILURE_TEXT = "protected browser operation failed";
const TOOL_NAMES = Object.freeze([
  "__edge_browser_prepare",
  "__edge_browser_submit",
  "__edge_browser_action",
  "__edge_browser_status",
  "__edge_browser_close",
]);

const crypto = require("crypto");
const net = require("net");
const { StringDecoder } = require("string_decoder");

// A failure whose text stays inside the process.
class DriverError extends Error {}
const fail = (text) => { throw new DriverError(text); };

let settings = null;
try {
  settings = JSON.parse(process.argv[1]);
} catch {
  settings = null;
}

// ---------------------------------------------------------------------------------------------
// Driver state

let browser = null;     // the launched browser
let session = null;     // {id, context, page, policy, origin, submitted, credentials, receive}
let idleTimer = null;
let closing = null;     // the close in progress, or one that failed
let shuttingDown = false;

// ---------------------------------------------------------------------------------------------
// URLs and the request rule

// The URL when it is one the driver may use: https, no user name or password, no fragment.
function acceptableUrl(text) {
  if (typeof text !== "string") return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "") return null;
  if (url.href.includes("#")) return null;
  return url;
}

function requestAllowed(s, urlText, method) {
  try {
    const url = acceptableUrl(urlText);
    if (!url || url.origin !== s.origin) return false;
    if (method === "GET" || method === "HEAD") return true;
    return method === "POST" && urlText === s.policy.submit_url;
  } catch {
    return false;
  }
}

function contentSecurityPolicy(origin) {
  return `connect-src ${origin}; form-action ${origin}; frame-src 'none'; worker-src 'none'; ` +
    "object-src 'none'; sandbox allow-scripts allow-forms allow-same-origin";
}

// ---------------------------------------------------------------------------------------------
// Close (single flight) and shut-down

function restartIdleTimer() {
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = setTimeout(() => { closeSession().catch(() => {}); }, LIMITS.idleMs);
}

function closeSession() {
  if (closing) return closing;
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = null;
  const s = session;
  session = null;
  if (s) s.end();
  if (s && s.receive) {
    const wake = s.receive;
    s.receive = null;
    wake(null);
  }
  const b = browser;
  const done = (async () => {
    if (s && s.context) await s.context.close();
    if (b) await b.close();
    if (browser === b) browser = null;
  })();
  closing = done;
  // A successful close is forgotten; a failed one stays, so every later close fails as well.
  done.then(() => { if (closing === done) closing = null; }, () => {});
  return done;
}

function shutDown() {
  if (shuttingDown) return;
  shuttingDown = true;
  // The close is bounded: Chromium ends by itself once this process is gone.
  setTimeout(() => process.exit(0), LIMITS.operationMs).unref();
  closeSession().then(() => process.exit(0), () => process.exit(0));
}

// ---------------------------------------------------------------------------------------------
// Browser and session

// A browser step outside a session, given up after the operation limit.
function withinLimit(step) {
  let timer = null;
  const limit = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new DriverError("operation timed out")), LIMITS.operationMs);
  });
  return Promise.race([step, limit]).finally(() => clearTimeout(timer));
}

// A browser step of session `s`, given up when the session ends or the operation limit
// passes: a step pending while its context closes may otherwise never settle.
function bounded(s, step) {
  let timer = null;
  const limit = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new DriverError("operation timed out")), LIMITS.operationMs);
  });
  const ended = s.ended.then(() => fail("session ended"));
  return Promise.race([step, limit, ended]).finally(() => clearTimeout(timer));
}

async function launchBrowser(policy) {
  const address = policy.address;
  if (typeof address !== "string" || net.isIP(address) === 0) fail("invalid pinned destination");
  const host = new URL(policy.origin).hostname;
  const args = [];
  const pins = settings && Array.isArray(settings.certificate_spki) ? settings.certificate_spki : [];
  if (pins.length > 0) args.push(`--ignore-certificate-errors-spki-list=${pins.join(",")}`);
  const mapped = net.isIPv6(address) ? `[${address}]` : address;
  args.push(`--host-resolver-rules=MAP ${host} ${mapped}`, "--no-proxy-server", "--disable-quic");
  if (!settings || typeof settings.playwright_module !== "string") fail("invalid settings");
  const playwright = require(settings.playwright_module);
  const headless = typeof settings.headless === "boolean" ? settings.headless : true;
  // Playwright turns Chromium's sandbox off unless asked; only root, where Chromium refuses
  // to start with it, goes without (the desktop says so in its log).
  const chromiumSandbox = !(typeof process.getuid === "function" && process.getuid() === 0);
  return playwright.chromium.launch({ headless, args, chromiumSandbox, timeout: LIMITS.operationMs });
}

function checkPolicy(policy) {
  if (!policy || typeof policy !== "object" || Array.isArray(policy)) fail("invalid destination");
  const origin = acceptableUrl(policy.origin);
  const page = acceptableUrl(policy.page_url);
  const submit = acceptableUrl(policy.submit_url);
  if (!origin || !page || !submit) fail("invalid destination");
  if (page.origin !== origin.origin || submit.origin !== origin.origin) fail("invalid destination");
  const { bindings, actions } = policy;
  const text = (v) => typeof v === "string" && v.length > 0;
  if (!Array.isArray(bindings) || bindings.length < LIMITS.minBindings || bindings.length > LIMITS.maxBindings ||
      !bindings.every((b) => b && text(b.selector) && text(b.field))) {
    fail("invalid bindings");
  }
  if (!Array.isArray(actions) || actions.length > LIMITS.maxActions ||
      !actions.every((a) => a && text(a.selector) && text(a.name))) {
    fail("invalid actions");
  }
  // The origin in its serialised form: the policy's text never reaches a header as it is.
  return origin.origin;
}

// Runs inside the page with the policy's selectors only and answers true or false. The
// prototype's getters are used because a form's named inputs shadow its own properties.
function formCheckInPage(args) {
  try {
    const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
    const formProto = HTMLFormElement.prototype;
    const inputProto = HTMLInputElement.prototype;
    const forms = document.querySelectorAll(args.formSelector);
    if (forms.length !== 1) return false;
    const form = forms[0];
    if (!(form instanceof HTMLFormElement)) return false;
    if (String(getter(formProto, "method").call(form)).toLowerCase() !== "post") return false;
    if (getter(formProto, "action").call(form) !== args.submitUrl) return false;
    const target = getter(formProto, "target").call(form);
    if (target !== "" && target !== "_self") return false;
    const claimed = new Set();
    for (const selector of args.selectors) {
      const matches = form.querySelectorAll(selector);
      if (matches.length !== 1) return false;
      const input = matches[0];
      if (!(input instanceof HTMLInputElement)) return false;
      const type = getter(inputProto, "type").call(input);
      if (type !== "text" && type !== "email" && type !== "password") return false;
      if (getter(inputProto, "form").call(input) !== form) return false;
      if (input.matches(":disabled") || getter(inputProto, "readOnly").call(input)) return false;
      if (claimed.has(input)) return false;
      claimed.add(input);
    }
    return true;
  } catch {
    return false;
  }
}

async function formCheck(s) {
  const result = await bounded(s, s.page.evaluate(formCheckInPage, {
    formSelector: s.policy.form_selector,
    submitUrl: s.policy.submit_url,
    selectors: s.policy.bindings.map((b) => b.selector),
  }));
  return result === true;
}

// Pauses every response of the page over DevTools: judges redirects by the request rule, lets
// no error response through, and adds the session's Content-Security-Policy to the rest.
async function protectResponses(s) {
  const cdp = await s.context.newCDPSession(s.page);
  cdp.on("Fetch.requestPaused", (event) => {
    handlePausedResponse(s, cdp, event).catch(() => {
      if (session === s) closeSession().catch(() => {});
    });
  });
  await cdp.send("Fetch.enable", { patterns: [{ urlPattern: "*", requestStage: "Response" }] });
}

async function handlePausedResponse(s, cdp, event) {
  const { requestId, request, responseStatusCode: status, responseHeaders: headers = [] } = event;
  const blocked = () => cdp.send("Fetch.failRequest", { requestId, errorReason: "BlockedByClient" });
  if (typeof status === "number" && status >= 300 && status <= 399) {
    const location = headers.find((h) => String(h.name).toLowerCase() === "location");
    if (location) {
      let next = null;
      try {
        next = new URL(location.value, request.url).href;
      } catch {
        next = null;
      }
      const method = status === 303 || ((status === 301 || status === 302) && request.method === "POST")
        ? "GET" : request.method;
      if (next === null || !requestAllowed(s, next, method)) {
        await blocked();
        if (session === s) await closeSession();
        return;
      }
    }
  }
  if (typeof status !== "number" || event.responseErrorReason) {
    await blocked();
    return;
  }
  await cdp.send("Fetch.continueResponse", {
    requestId,
    responseCode: status,
    responseHeaders: [...headers, { name: "Content-Security-Policy", value: contentSecurityPolicy(s.origin) }],
  });
}

async function prepare(policy) {
  const origin = checkPolicy(policy);
  await closeSession();
  browser = await launchBrowser(policy);
  const context = await withinLimit(browser.newContext({ serviceWorkers: "block", acceptDownloads: false }));
  const s = {
    id: crypto.randomUUID(),
    context,
    page: null,
    policy,
    origin,
    submitted: false,
    credentials: null,
    receive: null,
    ended: null,
    end: null,
  };
  s.credentials = new Promise((resolve) => { s.receive = resolve; });
  s.ended = new Promise((resolve) => { s.end = resolve; });
  session = s;
  restartIdleTimer();

  await bounded(s, context.route("**/*", (route) => {
    const request = route.request();
    const allowed = session === s && requestAllowed(s, request.url(), request.method());
    (allowed ? route.continue() : route.abort("blockedbyclient")).catch(() => {});
  }));
  await bounded(s, context.routeWebSocket(() => true, (socket) => { socket.close(); }));
  s.page = await bounded(s, context.newPage());
  context.on("page", (page) => { if (page !== s.page) page.close().catch(() => {}); });
  await bounded(s, protectResponses(s));
  s.page.setDefaultTimeout(LIMITS.operationMs);
  s.page.setDefaultNavigationTimeout(LIMITS.operationMs);

  const response = await bounded(s, s.page.goto(policy.page_url, { waitUntil: "domcontentloaded" }));
  if (session !== s || s.page.url() !== policy.page_url || !response || response.status() >= 400 ||
      !(await formCheck(s))) {
    fail("form unavailable");
  }
  restartIdleTimer();
  return { ready: true, session: s.id };
}

function lookUp(args) {
  const s = session;
  if (!s || !args || args.session !== s.id) fail("session unavailable");
  restartIdleTimer();
  return s;
}

// The form inside the page, and one element inside it; strict: more than one match fails.
const formLocator = (s) => s.page.locator(`css=${s.policy.form_selector}`);

async function submit(args) {
  const s = lookUp(args);
  const waiting = s.credentials;
  s.credentials = null;
  const values = waiting ? await waiting : null;
  if (!values || typeof values !== "object" || session !== s) fail("credential channel unavailable");
  const onPage = () => session === s && s.page.url() === s.policy.page_url;
  if (!onPage() || !(await formCheck(s))) fail("form changed");
  for (const binding of s.policy.bindings) {
    const value = Object.prototype.hasOwnProperty.call(values, binding.field) ? values[binding.field] : undefined;
    if (typeof value !== "string" || value.length === 0 || Buffer.byteLength(value, "utf8") > LIMITS.maxValueBytes) {
      fail("invalid credential");
    }
  }
  for (const binding of s.policy.bindings) {
    if (!onPage()) fail("page changed");
    await bounded(s, formLocator(s).locator(`css=${binding.selector}`).fill(values[binding.field]));
  }
  if (!onPage() || !(await formCheck(s))) fail("form changed");
  const answer = s.page.waitForResponse(
    (response) => response.request().method() === "POST" && response.url() === s.policy.submit_url,
    { timeout: LIMITS.operationMs });
  answer.catch(() => {});  // awaited below; a failure before then is not an unhandled one
  // Validation and the submit event run as for a user's click; the navigation may end the
  // evaluation's context, which is not a failure: the form's answer decides.
  await bounded(s, formLocator(s).evaluate((form) => HTMLFormElement.prototype.requestSubmit.call(form)))
    .catch(() => {});
  const response = await bounded(s, answer);
  if (session !== s) fail("page changed");
  s.submitted = true;
  return { submitted: true, status: response.status() };
}

async function action(args) {
  const s = lookUp(args);
  const wanted = args.action;
  const chosen = s.policy.actions.find((a) => a.name === wanted);
  const here = acceptableUrl(s.page.url());
  if (!s.submitted || !chosen || !here || here.origin !== s.origin) fail("action not permitted");
  await bounded(s, s.page.locator(`css=${chosen.selector}`).click({ timeout: LIMITS.operationMs }));
  return { performed: true };
}

async function status(args) {
  const s = lookUp(args);
  return { active: true, submitted: s.submitted };
}

async function close() {
  await closeSession();
  return { closed: true };
}

const TOOLS = {
  __edge_browser_prepare: prepare,
  __edge_browser_submit: submit,
  __edge_browser_action: action,
  __edge_browser_status: status,
  __edge_browser_close: close,
};

// ---------------------------------------------------------------------------------------------
// JSON-RPC over standard input and output

function answer(id, result) {
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result }) + "\n");
}

const failureResult = () => ({ content: [{ type: "text", text: FAILURE_TEXT }], isError: true });

async function callTool(params) {
  const name = params && typeof params === "object" ? params.name : undefined;
  if (typeof name !== "string" || !Object.prototype.hasOwnProperty.call(TOOLS, name)) fail("unsupported operation");
  const args = params.arguments && typeof params.arguments === "object" ? params.arguments : {};
  const result = await TOOLS[name](args);
  return { content: [{ type: "text", text: JSON.stringify(result) }], isError: false };
}

async function handle(message) {
  const id = message.id;
  if (id === undefined || id === null) return;
  const params = message.params;
  let result;
  try {
    switch (message.method) {
      case "initialize": {
        const asked = params && typeof params.protocolVersion === "string" ? params.protocolVersion : null;
        result = { protocolVersion: asked ?? PROTOCOL_VERSION, capabilities: { tools: {} }, serverInfo: SERVER_INFO };
        break;
      }
      case "ping":
        result = {};
        break;
      case "tools/list":
        result = {
          tools: TOOL_NAMES.map((name) => ({ name, inputSchema: { type: "object", additionalProperties: true } })),
        };
        break;
      case "tools/call":
        result = await callTool(params);
        break;
      default:
        fail("unsupported method");
    }
  } catch {
    await closeSession().catch(() => {});
    result = failureResult();
  }
  answer(id, result);
}

let queue = Promise.resolve();
let queued = 0;

function receiveMessage(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (!message || typeof message !== "object" || Array.isArray(message)) return;
  if (message.method === "notifications/cancelled") {
    closeSession().catch(() => {});
    return;
  }
  queued += 1;
  if (queued > LIMITS.queue) {
    shutDown();
    return;
  }
  queue = queue.then(() => handle(message)).then(
    () => { queued -= 1; },
    () => { queued -= 1; shutDown(); });
}

// Splits a byte stream into lines, counting the unread bytes against `limit`.
function lineReader(limit, onLine, onOverflow) {
  const decoder = new StringDecoder("utf8");
  let unread = "";
  let unreadBytes = 0;
  return (chunk) => {
    if (shuttingDown) return;
    const text = decoder.write(chunk);
    unread += text;
    unreadBytes += Buffer.byteLength(text, "utf8");
    if (unreadBytes > limit) {
      onOverflow();
      return;
    }
    let end;
    while (!shuttingDown && (end = unread.indexOf("\n")) >= 0) {
      const line = unread.slice(0, end);
      unread = unread.slice(end + 1);
      unreadBytes -= Buffer.byteLength(line, "utf8") + 1;
      onLine(line);
    }
  };
}

// ---------------------------------------------------------------------------------------------
// The private pipe: one line per session, handed once to the waiting submit

function receivePrivateLine(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    shutDown();
    return;
  }
  const s = session;
  if (!message || typeof message !== "object" || !s || message.session !== s.id || !s.receive) {
    shutDown();
    return;
  }
  const deliver = s.receive;
  s.receive = null;
  deliver(message.values);
}

function start() {
  process.on("SIGTERM", shutDown);
  process.on("SIGINT", shutDown);
  process.on("uncaughtException", shutDown);
  process.on("unhandledRejection", shutDown);

  const privatePipe = new net.Socket({ fd: 2, readable: true, writable: false });
  privatePipe.on("data", lineReader(LIMITS.privateInputBytes, receivePrivateLine, shutDown));
  privatePipe.on("end", shutDown);
  privatePipe.on("error", shutDown);

  process.stdin.on("data", lineReader(LIMITS.inputBytes, receiveMessage, shutDown));
  process.stdin.on("end", shutDown);
  process.stdin.on("error", shutDown);
}

start();
