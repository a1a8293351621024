// Brand: the guarded network path of the brand bridge. A URL, request headers (a JSON object
// of strings, checked here before anything is sent) and a suggested file name; Download into
// the download folder, Save as… through the save dialog, or Fetch the bytes (their count and
// the first KiB as text). Keychain: a key and a value (a password input) with get, set and
// delete; a value read back stays hidden until "Show" is clicked. Answers and errors are shown
// verbatim as text.
import { el, field, run, show } from "../ui.js";

export const id = "brand";
export const title = "Brand";

const PREVIEW_BYTES = 1024;

// The headers box as an object of strings, or an error text.
export function readHeaders(text) {
  if (text.trim() === "") return { headers: {} };
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    return { error: "headers: not JSON: " + err.message };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    return { error: "headers: expected a JSON object of strings" };
  }
  for (const [name, v] of Object.entries(value)) {
    if (typeof v !== "string") return { error: "headers: the value of " + JSON.stringify(name) + " is not a string" };
  }
  return { headers: value };
}

// "N bytes" and the first KiB of Base64 `body` as UTF-8 text (invalid bytes as U+FFFD).
export function describeBytes(body) {
  const binary = atob(body);
  const head = new Uint8Array(Math.min(binary.length, PREVIEW_BYTES));
  for (let i = 0; i < head.length; i++) head[i] = binary.charCodeAt(i);
  const text = new TextDecoder("utf-8").decode(head);
  return binary.length + " bytes\n" + text;
}

export function mount(section, dorv) {
  const [urlRow, urlInput] = field("URL", { name: "url", size: 50, placeholder: "https://…" });
  const headersInput = el("textarea", { name: "headers", rows: 3, cols: 50, placeholder: '{"Authorization": "Bearer …"}' });
  const [nameRow, nameInput] = field("Suggested name", { name: "suggestedName", size: 30, value: "download" });
  const out = el("pre", { "data-brand-out": "" });

  // The arguments every button sends, or null after showing why not.
  function args() {
    const read = readHeaders(headersInput.value);
    if (read.error) {
      show(out, read.error, true);
      return null;
    }
    return { url: urlInput.value, headers: read.headers };
  }

  const button = (label, action) => el("button", { "data-brand-action": label, onclick: action }, [label]);

  section.append(
    urlRow,
    el("label", { class: "field" }, [el("span", {}, ["Headers (JSON)"]), headersInput]),
    nameRow,
    el("div", {}, [
      button("Download", async () => {
        const a = args();
        if (a) await run(out, dorv, "brand_download_url", { ...a, suggestedName: nameInput.value });
        out.dataset.finished = "true";
      }),
      " ",
      button("Save as…", async () => {
        const a = args();
        if (a) await run(out, dorv, "brand_save_url", { ...a, suggestedName: nameInput.value });
        out.dataset.finished = "true";
      }),
      " ",
      button("Fetch", async () => {
        const a = args();
        if (a) {
          try {
            show(out, describeBytes(await dorv.invoke("brand_fetch_bytes", a)));
          } catch (err) {
            show(out, err, true);
          }
        }
        out.dataset.finished = "true";
      }),
    ]),
    out,
  );
  mountKeychain(section, dorv);
}

function mountKeychain(section, dorv) {
  const [keyRow, keyInput] = field("Key", { name: "keychainKey", size: 30, placeholder: "brand_…" });
  const [valueRow, valueInput] = field("Value", { name: "keychainValue", type: "password", size: 30 });
  const out = el("pre", { "data-keychain-out": "" });
  let hidden = null; // the last value read, shown only on request

  async function act(command, args) {
    hidden = null;
    try {
      const answer = await dorv.invoke(command, args);
      if (command === "keychain_get" && typeof answer === "string") {
        hidden = answer;
        show(out, "a value is stored (" + answer.length + " characters); click Show to see it");
      } else {
        show(out, answer === null ? "null" : answer);
      }
    } catch (err) {
      show(out, err, true);
    }
    out.dataset.finished = "true";
  }

  const button = (label, action) => el("button", { "data-keychain-action": label, onclick: action }, [label]);
  section.append(
    el("h3", {}, ["Keychain"]),
    keyRow,
    valueRow,
    el("div", {}, [
      button("Get", () => act("keychain_get", { key: keyInput.value })),
      " ",
      button("Set", () => act("keychain_set", { key: keyInput.value, value: valueInput.value })),
      " ",
      button("Delete", () => act("keychain_delete", { key: keyInput.value })),
      " ",
      button("Show", () => {
        if (hidden !== null) show(out, hidden);
      }),
    ]),
    out,
  );
}
