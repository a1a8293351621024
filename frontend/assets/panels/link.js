// The "Link" panel: sign in to the service's link with an API base URL and a token, watch the
// link's status word and its events, and see the link's activity (forwarded frames, tool calls,
// inference records, transcription progress) as it arrives. The token is only ever handed to
// `ws_connect`: it is never shown (a password field), never written to the log and never part
// of the URL.
// A sign-in deep link "zyq-desktop://signin?api=...&token=..." connects the same way when its
// API host is one the brand declares; for any other host (loopback too) it only fills the
// form and asks the person to confirm, showing the host: a link is outside input, and
// connecting makes this device an edge node of whatever service it names.
import { el, field } from "../ui.js";
import { buildLinkUrl, parseSignInLink, signInHost } from "../link_url.js";
import { VERSION } from "../version.js";

export const id = "link";
export const title = "Link";

const MAX_LOG = 200;

// The page events of the link, by kind: frames the link does not serve, activity records of
// tool calls and inference, and the speech-to-text runtime's progress.
const ACTIVITY = [
  "ws-event",
  "tool-call",
  "inference-log",
  "transcribe-start",
  "transcribe-status",
  "transcribe-log",
];

// One kind of activity: how many arrived and the latest one, shown as text.
function activityRow(kind) {
  const count = el("span", { class: "link-activity-count" }, ["0"]);
  const latest = el("pre", { class: "link-activity-latest" });
  const node = el("details", { "data-activity": kind }, [el("summary", {}, [kind + " ", count]), latest]);
  let seen = 0;
  return {
    node,
    record(payload) {
      seen += 1;
      count.textContent = String(seen);
      latest.textContent = payload === null || payload === undefined ? "(no payload)" : JSON.stringify(payload, null, 2);
    },
  };
}

// The identifier the Device panel keeps in local storage, handed back as the fallback.
function storedDeviceId() {
  try {
    return window.localStorage.getItem("dorv.deviceId");
  } catch (_) {
    return null;
  }
}

export function mount(section, dorv) {
  const [apiRow, apiInput] = field("API base URL", { type: "url", placeholder: "https://…/api", size: 40 });
  const [tokenRow, tokenInput] = field("Token", { type: "password", autocomplete: "off", size: 40 });
  const [inferenceModelRow, inferenceModelInput] = field("Inference model", { placeholder: "optional" });
  const [transcribeModelRow, transcribeModelInput] = field("Transcribe model", { placeholder: "optional" });
  const flags = {
    inference: el("input", { type: "checkbox" }),
    tools: el("input", { type: "checkbox", checked: true }),
    transcribe: el("input", { type: "checkbox" }),
  };
  const flagsRow = el("div", { class: "field" }, [
    el("span", {}, ["Capabilities"]),
    el("label", {}, [flags.inference, " inference"]),
    el("label", {}, [flags.tools, " tools"]),
    el("label", {}, [flags.transcribe, " transcribe"]),
  ]);
  // Off by default: only a link that declares the device manageable may run cookbook kits.
  const manageable = el("input", { type: "checkbox", "data-link-manageable": "" });
  const manageableRow = el("div", { class: "field" }, [el("label", {}, [manageable, " Manageable (cookbook kits)"])]);
  const status = el("strong", { "data-link-status": "" }, ["closed"]);
  // Why the last attempt to connect failed; cleared once the link is open.
  const lastError = el("span", { "data-link-last-error": "", class: "error" });
  const urlView = el("code", { class: "link-url" });
  const logView = el("pre", { class: "link-log" });
  const activity = new Map(ACTIVITY.map((kind) => [kind, activityRow(kind)]));
  const activityView = el("div", { class: "link-activity" }, [...activity.values()].map((row) => row.node));
  const lines = [];

  function note(text) {
    const stamp = new Date().toISOString().slice(11, 23);
    lines.push(`${stamp} ${text}`);
    if (lines.length > MAX_LOG) lines.splice(0, lines.length - MAX_LOG);
    logView.textContent = lines.join("\n");
    logView.scrollTop = logView.scrollHeight;
  }

  function brief(value) {
    const text = typeof value === "string" ? value : JSON.stringify(value);
    return text.length > 300 ? text.slice(0, 300) + "…" : text;
  }

  async function connect(apiBase, token) {
    if (!token) {
      note("connect: a token is needed");
      return;
    }
    let url;
    try {
      const deviceId = await dorv.invoke("device_id", { fallback: storedDeviceId() });
      const device = await dorv.invoke("device_info", {});
      url = buildLinkUrl(apiBase, {
        deviceId,
        deviceName: device.device_name,
        os: device.os,
        appVersion: VERSION,
        inferenceCapable: flags.inference.checked,
        toolsCapable: flags.tools.checked,
        transcribeCapable: flags.transcribe.checked,
        inferenceModel: inferenceModelInput.value.trim(),
        transcribeModel: transcribeModelInput.value.trim(),
        manageable: manageable.checked,
      });
    } catch (err) {
      note("connect: " + (err instanceof Error ? err.message : brief(err)));
      return;
    }
    urlView.textContent = url;
    note("ws_connect " + url);
    try {
      await dorv.invoke("ws_connect", { url, token });
    } catch (err) {
      note("ws_connect failed: " + brief(err));
    }
  }

  async function disconnect() {
    note("ws_disconnect");
    try {
      await dorv.invoke("ws_disconnect", {});
    } catch (err) {
      note("ws_disconnect failed: " + brief(err));
    }
  }

  // Agents: find or create this device's chat and transcription agents in the service's
  // directory, with the API base and token above. The answer is shown as text.
  const [agentModelRow, agentModelInput] = field("Agent model", { placeholder: "local model", "data-agent-model": "" });
  const [thinkingRow, thinkingInput] = field("Thinking", { value: "high", "data-agent-thinking": "" });
  const [languageRow, languageInput] = field("Language", { placeholder: "optional", "data-agent-language": "" });
  const agentView = el("pre", { class: "link-agent" });
  async function makeAgent(command, extra) {
    agentView.textContent = command + " …";
    try {
      const deviceId = await dorv.invoke("device_id", { fallback: storedDeviceId() });
      const device = await dorv.invoke("device_info", {});
      const args = { apiUrl: apiInput.value.trim(), token: tokenInput.value, deviceId, name: device.device_name, ...extra };
      const result = await dorv.invoke(command, args);
      agentView.textContent = `${result.created ? "created" : "found"} ${JSON.stringify(result.agent, null, 2)}`;
    } catch (err) {
      agentView.textContent = typeof err === "string" ? err : err instanceof Error ? err.message : JSON.stringify(err);
    }
  }
  const chatAgentButton = el("button", {
    onclick: () => makeAgent("create_edge_agent", { model: agentModelInput.value.trim(), thinking: thinkingInput.value.trim() }),
  }, ["Chat agent"]);
  const transcriptionAgentButton = el("button", {
    onclick: () => {
      const language = languageInput.value.trim();
      makeAgent("create_transcription_agent", language ? { language } : {});
    },
  }, ["Transcription agent"]);
  const agentsSection = el("details", { class: "link-agents" }, [
    el("summary", {}, ["Agents"]),
    agentModelRow,
    thinkingRow,
    languageRow,
    el("div", { class: "field" }, [chatAgentButton, transcriptionAgentButton]),
    agentView,
  ]);
  // The question a sign-in link to an undeclared host asks; hidden otherwise.
  const confirmHost = el("code", { "data-sign-in-host": "" });
  const confirmButton = el("button", { "data-sign-in-confirm": "" }, ["Connect"]);
  const cancelButton = el("button", {}, ["Dismiss"]);
  // Not a "field" row: its display rule would override `hidden`.
  const confirmRow = el("div", { class: "sign-in-question", "data-sign-in-question": "", hidden: true }, [
    el("span", {}, ["A sign-in link asks to connect this device to "]),
    confirmHost,
    confirmButton,
    cancelButton,
  ]);
  let pending = null;  // the sign-in waiting for the person's answer
  function ask(signIn, host) {
    pending = signIn;
    confirmHost.textContent = host;
    confirmRow.hidden = false;
  }
  function settle() {
    pending = null;
    confirmRow.hidden = true;
  }
  confirmButton.addEventListener("click", () => {
    const signIn = pending;
    settle();
    if (signIn) connect(signIn.api, signIn.token);
  });
  cancelButton.addEventListener("click", settle);

  const connectButton = el("button", { onclick: () => connect(apiInput.value, tokenInput.value) }, ["Connect"]);
  const disconnectButton = el("button", { onclick: disconnect }, ["Disconnect"]);

  section.append(
    apiRow,
    tokenRow,
    flagsRow,
    inferenceModelRow,
    transcribeModelRow,
    manageableRow,
    el("div", { class: "field" }, [connectButton, disconnectButton]),
    confirmRow,
    el("div", { class: "field" }, [el("span", {}, ["Status"]), status]),
    el("div", { class: "field" }, [el("span", {}, ["Last connection error"]), lastError]),
    el("div", { class: "field" }, [el("span", {}, ["Link URL"]), urlView]),
    logView,
    activityView,
    agentsSection,
  );

  dorv.listen("dorv://ws-status", (e) => {
    status.textContent = String(e.payload);
    if (e.payload === "open") lastError.textContent = "";
    note("status " + brief(e.payload));
  });
  dorv.listen("dorv://ws-connect-error", (e) => {
    lastError.textContent = String(e.payload);
    note("connect failed: " + brief(e.payload));
  });
  // What the link hands the page: every event goes to the log as it arrives, and each kind
  // keeps its count and its latest payload in full.
  for (const kind of ACTIVITY) {
    dorv.listen("dorv://" + kind, (e) => {
      note(kind + " " + brief(e.payload));
      activity.get(kind).record(e.payload);
    });
  }

  // Sign-in through the desktop's deep link, for a link that opens a running program and for
  // the one the program was started with: to a declared host the page connects exactly as the
  // form does; to any other host it waits for the person's click.
  const allowedHosts = window.__DORV_BRAND__?.allowedHosts ?? [];
  function signInFrom(urls) {
    for (const url of Array.isArray(urls) ? urls : [urls]) {
      const signIn = parseSignInLink(url);
      if (!signIn) continue;
      apiInput.value = signIn.api;
      tokenInput.value = signIn.token;
      const { host, declared } = signInHost(signIn.api, allowedHosts);
      if (declared) {
        settle();
        note("sign-in link received");
        connect(signIn.api, signIn.token);
      } else {
        note(`sign-in link to ${host}, which the brand does not declare: confirm to connect`);
        ask(signIn, host);
      }
    }
  }
  dorv.listen("deep-link://new-url", (e) => signInFrom(e.payload));
  dorv.invoke("plugin:deep-link|get_current", {}).then(
    (current) => {
      if (current) signInFrom(current);
    },
    () => {},  // no deep-link support in this window: the form still works
  );
}
