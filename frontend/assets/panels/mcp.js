// The "MCP" panel: the user's MCP servers as a form, kept in this page's local storage, and
// Sync, which hands the whole list to `mcp_sync_servers`. The kept list is synced once when
// the page loads, so configured servers run from the program's start, and a reload starts them
// with the same settings. Environment values are entered in password fields; a value
// "keyring://tool_secret.<key>" is read from the OS keychain when the server starts. A literal
// value is kept as typed: local storage is a plain file on disk, which is why the panel asks
// for keychain references for secrets. Protected-browser settings are checked with
// `secrets_validate_browser_config` before they are kept.
//
// Below the forms: the servers' status (refreshed after every Sync and on demand), their tools,
// a form that calls one tool with JSON arguments (checked here before they are sent), and
// whether the "node" and "uv" runtimes are installed. Everything a server sends (names,
// descriptions, schemas, output, errors) is shown as text.
import { el, field, run, show } from "../ui.js";

export const id = "mcp";
export const title = "MCP";

const STORAGE_KEY = "dorv.mcpServers";

export function loadServers() {
  try {
    const parsed = JSON.parse(window.localStorage.getItem(STORAGE_KEY) || "[]");
    return Array.isArray(parsed) ? parsed : [];
  } catch (_) {
    return [];
  }
}

// Keeps the list exactly as it is synced: a server restarted from it after a reload gets the
// same environment, not empty values.
export function saveServers(servers) {
  try {
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify(servers));
  } catch (_) {
    // Storage full or disabled: the list still syncs, it is only not remembered.
  }
}

// The page's first sync: the kept list, once, when there is one. Answers whether it synced.
export async function syncKeptServers(dorv, servers, out) {
  if (!Array.isArray(servers) || servers.length === 0) return false;
  const result = await run(out, dorv, "mcp_sync_servers", { servers });
  if (result === null) show(out, `started ${servers.length} kept server(s)`);
  return true;
}

const lines = (text) => text.split("\n").map((s) => s.trim()).filter((s) => s.length > 0);
const list = (text) => text.split(",").map((s) => s.trim()).filter((s) => s.length > 0);

// One environment entry: name and a value that is never shown.
function envRow(name = "", value = "", onRemove) {
  const nameInput = el("input", { placeholder: "NAME", value: name, size: 16 });
  const valueInput = el("input", { type: "password", autocomplete: "off", placeholder: "value or keyring://tool_secret.…", size: 32 });
  valueInput.value = value;
  const node = el("div", { class: "field mcp-env" }, [nameInput, valueInput, el("button", { type: "button", onclick: () => onRemove(node) }, ["×"])]);
  return { node, read: () => [nameInput.value.trim(), valueInput.value] };
}

// One server's form; `read()` gives the `McpServerConfig` object.
function serverForm(server, onRemove) {
  const [idRow, idInput] = field("Id", { value: server.id || "", size: 20 });
  const [nameRow, nameInput] = field("Name", { value: server.name || "", size: 20 });
  const [commandRow, commandInput] = field("Command", { value: server.command || "", placeholder: "npx", size: 30 });
  const argsInput = el("textarea", { rows: 3, cols: 40, spellcheck: "false", placeholder: "one argument per line" });
  argsInput.value = (server.args || []).join("\n");
  const enabled = el("input", { type: "checkbox", checked: server.enabled !== false });
  const [toolsRow, toolsInput] = field("Tools offered", { value: (server.tools || []).join(", "), placeholder: "all", size: 30 });
  const [tagsRow, tagsInput] = field("Tags", { value: (server.tags || []).join(", "), size: 30 });

  const envRows = [];
  const envBox = el("div", { class: "mcp-env-list" });
  const removeEnv = (node) => {
    const i = envRows.findIndex((r) => r.node === node);
    if (i >= 0) envRows.splice(i, 1);
    node.remove();
  };
  const addEnv = (name, value) => {
    const row = envRow(name, value, removeEnv);
    envRows.push(row);
    envBox.append(row.node);
  };
  for (const [name, value] of Object.entries(server.env || {})) addEnv(name, value);

  const browser = server.protected_browser || null;
  const isBrowser = el("input", { type: "checkbox", checked: browser !== null });
  const [moduleRow, moduleInput] = field("Playwright module", { value: browser ? browser.playwright_module : "", placeholder: "/absolute/path", size: 40 });
  const headless = el("input", { type: "checkbox", checked: !browser || browser.headless !== false });
  const pinsInput = el("textarea", { rows: 2, cols: 48, spellcheck: "false", placeholder: "base64 SHA-256 public-key pins, one per line" });
  pinsInput.value = browser ? (browser.certificate_spki || []).join("\n") : "";

  const readBrowser = () =>
    isBrowser.checked ? { playwright_module: moduleInput.value, headless: headless.checked, certificate_spki: lines(pinsInput.value) } : null;

  const node = el("fieldset", { class: "mcp-server" }, [
    el("legend", {}, [server.name || server.id || "server"]),
    idRow, nameRow, commandRow,
    el("label", { class: "field" }, [el("span", {}, ["Arguments"]), argsInput]),
    el("label", { class: "field" }, [el("span", {}, ["Enabled"]), enabled]),
    el("div", {}, [el("span", {}, ["Environment "]), el("button", { type: "button", onclick: () => addEnv("", "") }, ["Add variable"])]),
    envBox, toolsRow, tagsRow,
    el("label", { class: "field" }, [el("span", {}, ["Protected browser"]), isBrowser]),
    moduleRow,
    el("label", { class: "field" }, [el("span", {}, ["Headless"]), headless]),
    el("label", { class: "field" }, [el("span", {}, ["Pins"]), pinsInput]),
    el("button", { type: "button", onclick: () => onRemove(node) }, ["Remove server"]),
  ]);

  function read() {
    const tools = list(toolsInput.value);
    const tags = list(tagsInput.value);
    const env = {};
    for (const row of envRows) {
      const [name, value] = row.read();
      if (name) env[name] = value;
    }
    return {
      id: idInput.value.trim(),
      name: nameInput.value.trim() || idInput.value.trim(),
      command: commandInput.value.trim(),
      args: lines(argsInput.value),
      env,
      enabled: enabled.checked,
      protected_browser: readBrowser(),
      tools: tools.length ? tools : null,
      tags: tags.length ? tags : null,
    };
  }
  return { node, read, readBrowser };
}

// What keeps a list of server forms from being kept or synced: a server without an id (its
// status row would have no name) or without a command (nothing to start), except a protected
// browser, which runs the program's own driver. One line per problem; none: [].
export function serverFormProblems(servers) {
  const problems = [];
  servers.forEach((server, i) => {
    const label = server.id ? `server "${server.id}"` : `server ${i + 1}`;
    if (!server.id) problems.push(`${label}: give it an id`);
    if (!server.command && !server.protected_browser) problems.push(`${label}: give it a command to start`);
  });
  return problems;
}

// Arguments typed as JSON text: the value, or an error message when the text is not JSON.
export function parseArguments(text) {
  const trimmed = text.trim();
  if (trimmed === "") return { value: {} };
  try {
    return { value: JSON.parse(trimmed) };
  } catch (err) {
    return { error: `arguments are not valid JSON: ${err.message}` };
  }
}

const cell = (value) => el("td", {}, [value]);

// The status table, the tools list, the call form and the runtime checks.
function toolsView(dorv) {
  const statusBody = el("tbody");
  const statusOut = el("pre", { "data-mcp-status-output": "", hidden: true });
  const toolsBody = el("tbody");
  const toolsOut = el("pre", { "data-mcp-tools-output": "", hidden: true });
  const serverSelect = el("select", { "data-mcp-call-server": "" });
  const toolSelect = el("select", { "data-mcp-call-tool": "" });
  const argsInput = el("textarea", { rows: 4, cols: 48, spellcheck: "false", "data-mcp-call-args": "" });
  argsInput.value = "{}";
  const callOut = el("pre", { "data-mcp-call-output": "" });
  const runtimeOut = el("pre", { "data-mcp-runtime-output": "" });
  let tools = [];

  async function refreshStatus() {
    try {
      const status = await dorv.invoke("mcp_server_status", {});
      statusOut.hidden = true;
      statusBody.replaceChildren(
        ...status.map((s) => el("tr", { "data-mcp-status-row": s.id }, [cell(s.id), cell(s.running ? "yes" : "no"), cell(s.error ?? "")])),
      );
    } catch (err) {
      statusOut.hidden = false;
      show(statusOut, err, true);
    }
  }

  function fillToolChoice() {
    const server = serverSelect.value;
    toolSelect.replaceChildren(...tools.filter((t) => t.server === server).map((t) => el("option", { value: t.name }, [t.name])));
  }

  async function refreshTools() {
    try {
      tools = await dorv.invoke("mcp_list_tools", {});
      toolsOut.hidden = true;
    } catch (err) {
      tools = [];
      toolsOut.hidden = false;
      show(toolsOut, err, true);
    }
    toolsBody.replaceChildren(
      ...tools.map((t) =>
        el("tr", { "data-mcp-tool": `${t.server}/${t.name}` }, [
          cell(t.server),
          cell(t.name),
          cell(t.description),
          el("td", {}, [el("pre", {}, [JSON.stringify(t.input_schema, null, 2)])]),
        ]),
      ),
    );
    const previous = serverSelect.value;
    const servers = [...new Set(tools.map((t) => t.server))];
    serverSelect.replaceChildren(...servers.map((id) => el("option", { value: id }, [id])));
    if (servers.includes(previous)) serverSelect.value = previous;
    fillToolChoice();
  }

  async function call() {
    const parsed = parseArguments(argsInput.value);
    if (parsed.error) {
      show(callOut, parsed.error, true);
      return;
    }
    if (!serverSelect.value || !toolSelect.value) {
      show(callOut, "choose a server and a tool (List tools first)", true);
      return;
    }
    show(callOut, "calling…");
    try {
      const answer = await dorv.invoke("mcp_call_tool", { server: serverSelect.value, name: toolSelect.value, args: parsed.value });
      show(callOut, answer);
    } catch (err) {
      show(callOut, String(err), true);
    }
  }

  async function checkRuntime(runtime) {
    try {
      const answer = await dorv.invoke("tools_check_runtime", { runtime });
      show(runtimeOut, `${runtime}: ${answer.installed ? `installed${answer.version ? ` (${answer.version})` : ""}` : "not installed"}`);
    } catch (err) {
      show(runtimeOut, `${runtime}: ${String(err)}`, true);
    }
  }

  serverSelect.addEventListener("change", fillToolChoice);
  const node = el("div", { class: "mcp-tools" }, [
    el("h3", {}, ["Status"]),
    el("button", { type: "button", "data-mcp-status-refresh": "", onclick: refreshStatus }, ["Refresh status"]),
    el("table", { class: "models", "data-mcp-status": "" }, [
      el("thead", {}, [el("tr", {}, [el("th", {}, ["Id"]), el("th", {}, ["Running"]), el("th", {}, ["Error"])])]),
      statusBody,
    ]),
    statusOut,
    el("h3", {}, ["Tools"]),
    el("button", { type: "button", "data-mcp-list": "", onclick: refreshTools }, ["List tools"]),
    el("table", { class: "models", "data-mcp-tools": "" }, [
      el("thead", {}, [el("tr", {}, [el("th", {}, ["Server"]), el("th", {}, ["Name"]), el("th", {}, ["Description"]), el("th", {}, ["Input schema"])])]),
      toolsBody,
    ]),
    toolsOut,
    el("h3", {}, ["Call a tool"]),
    el("label", { class: "field" }, [el("span", {}, ["Server"]), serverSelect]),
    el("label", { class: "field" }, [el("span", {}, ["Tool"]), toolSelect]),
    el("label", { class: "field" }, [el("span", {}, ["Arguments (JSON)"]), argsInput]),
    el("button", { type: "button", "data-mcp-call": "", onclick: call }, ["Call"]),
    callOut,
    el("h3", {}, ["Runtimes"]),
    el("button", { type: "button", "data-mcp-runtime": "node", onclick: () => checkRuntime("node") }, ["Check node"]),
    el("button", { type: "button", "data-mcp-runtime": "uv", onclick: () => checkRuntime("uv") }, ["Check uv"]),
    runtimeOut,
  ]);
  return { node, refresh: () => Promise.all([refreshStatus(), refreshTools()]) };
}

// One tool record as a line of text: "12:00:01 echo ok 3 ms" or "… error: <text>".
export function toolRecordLine(record, ts) {
  const time = ts ? new Date(ts).toLocaleTimeString() : "";
  const status = record.status === "error" ? `error: ${record.error ?? ""}` : String(record.status ?? "");
  return `${time} ${record.tool ?? ""} ${status} ${record.durationMs ?? "?"} ms`.trim();
}

const kRecentToolRecords = 50;
const kRecentSecretRecords = 50;
const kSecretTools = new Set(["secret_http_request", "secret_browser"]);

// One secret audit record as a line of text: "12:00:01 secret://gh/token http
// https://api.example success 41 ms" (no origin: "-").
export function secretRecordLine(entry, ts) {
  const time = ts ? new Date(ts).toLocaleTimeString() : "";
  const parts = [time, entry.reference ?? "", entry.usage ?? "", entry.origin ?? "-", entry.result ?? ""];
  return `${parts.join(" ")} ${entry.duration_ms ?? "?"} ms`.trim();
}

// The last secret audit records of the edge log, newest first: on demand, and again after
// every call of a secret tool.
function secretUsesView(dorv) {
  const list = el("ol", { "data-mcp-secret-records": "", reversed: true });
  const out = el("pre", { hidden: true });
  async function refresh() {
    try {
      const lines = await dorv.invoke("edge_logs", { limit: kRecentSecretRecords, kind: "secret" });
      list.replaceChildren(...lines.slice().reverse().map((line) => el("li", {}, [secretRecordLine(line.entry ?? {}, line.ts)])));
      out.hidden = true;
    } catch (err) {
      out.hidden = false;
      show(out, String(err), true);
    }
  }
  const node = el("div", { class: "mcp-secret-uses" }, [
    el("p", {}, ["Secret uses (newest first):"]),
    el("button", { type: "button", "data-mcp-secret-refresh": "", onclick: refresh }, ["Refresh secret uses"]),
    list,
    out,
  ]);
  return { node, refresh };
}

// "Edge tools": the screenshot consent (off at every start) and the records of the tools the
// service called, the last ones from the edge log and then live, newest first.
function edgeToolsView(dorv) {
  const consent = el("input", { type: "checkbox", "data-mcp-screenshot-consent": "" });
  const consentOut = el("span", { "data-mcp-consent-output": "" });
  const records = el("ol", { "data-mcp-tool-records": "", reversed: true });
  const recordsOut = el("pre", { hidden: true });
  const secretUses = secretUsesView(dorv);

  const add = (record, ts, atTop = true) => {
    const item = el("li", {}, [toolRecordLine(record, ts)]);
    if (atTop) records.prepend(item);
    else records.append(item);
    while (records.children.length > kRecentToolRecords) records.lastElementChild.remove();
  };

  consent.addEventListener("change", async () => {
    try {
      await dorv.invoke("edge_set_screenshot_consent", { enabled: consent.checked });
      consentOut.textContent = consent.checked ? "the service may take screenshots" : "";
    } catch (err) {
      consent.checked = !consent.checked;
      consentOut.textContent = String(err);
    }
  });

  async function load() {
    try {
      const lines = await dorv.invoke("edge_logs", { limit: kRecentToolRecords, kind: "tool" });
      for (const line of lines) add(line.entry ?? {}, line.ts);
    } catch (err) {
      recordsOut.hidden = false;
      show(recordsOut, String(err), true);
    }
    await secretUses.refresh();
    await dorv.listen("dorv://tool-call", (event) => {
      add(event.payload ?? {}, Date.now());
      if (kSecretTools.has(event.payload?.tool)) secretUses.refresh();
    });
  }

  const node = el("div", { class: "mcp-edge-tools" }, [
    el("h3", {}, ["Edge tools"]),
    el("label", { class: "field" }, [el("span", {}, ["Allow screenshots for the service"]), consent]),
    consentOut,
    el("p", {}, ["Tool calls from the service (newest first):"]),
    records,
    recordsOut,
    secretUses.node,
  ]);
  return { node, load };
}

export function mount(section, dorv) {
  const box = el("div", { class: "mcp-servers" });
  const out = el("pre", { "data-mcp-output": "" });
  const forms = [];
  const view = toolsView(dorv);
  const edgeTools = edgeToolsView(dorv);

  const removeForm = (node) => {
    const i = forms.findIndex((f) => f.node === node);
    if (i >= 0) forms.splice(i, 1);
    node.remove();
  };
  const addForm = (server) => {
    const form = serverForm(server, removeForm);
    forms.push(form);
    box.append(form.node);
  };

  // Checks every protected-browser setting with the native validator; true when all pass.
  async function checkBrowsers() {
    for (const form of forms) {
      const config = form.readBrowser();
      if (!config) continue;
      try {
        await dorv.invoke("secrets_validate_browser_config", { config });
      } catch (err) {
        show(out, `${form.read().id}: ${String(err)}`, true);
        return false;
      }
    }
    return true;
  }

  async function save() {
    if (!(await checkBrowsers())) return null;
    const servers = forms.map((f) => f.read());
    const problems = serverFormProblems(servers);
    if (problems.length) {
      show(out, problems.join("\n"), true);
      return null;
    }
    saveServers(servers);
    show(out, `kept ${servers.length} server(s)`);
    return servers;
  }

  async function sync() {
    const servers = await save();
    if (!servers) return;
    const started = Date.now();
    const result = await run(out, dorv, "mcp_sync_servers", { servers });
    if (result === null) show(out, `synced ${servers.length} server(s) in ${Date.now() - started} ms`);
    await view.refresh();
  }

  const kept = loadServers();
  for (const server of kept) addForm(server);
  section.append(
    el("p", {}, ["Servers run as child processes. Keep secrets in the keychain and refer to them as keyring://tool_secret.<key>."]),
    box,
    el("div", {}, [
      el("button", { type: "button", "data-mcp-add": "", onclick: () => addForm({ enabled: true }) }, ["Add server"]),
      el("button", { type: "button", onclick: save }, ["Save"]),
      el("button", { type: "button", "data-mcp-sync": "", onclick: sync }, ["Sync"]),
    ]),
    out,
    view.node,
    edgeTools.node,
  );
  edgeTools.load();
  syncKeptServers(dorv, kept, out).then((synced) => (synced ? view.refresh() : undefined));
}
