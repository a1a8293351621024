// Brand: the guarded network path of the brand bridge. A URL, request headers (a JSON object
// of strings, checked here before anything is sent) and a suggested file name; Download into
// the download folder, Save as… through the save dialog, or Fetch the bytes (their count and
// the first KiB as text). Files: pick with the open dialog (filters as JSON); picked and
// dropped files are listed and can be read (size and the first KiB as text). Upload: a
// multipart form with JSON headers and fields and one file, a listed one or inline text.
// HTTP: any method, headers and an optional body, answered as text or as bytes. Keychain: a key and a value (a password input) with get, set and
// delete; a value read back stays hidden until "Show" is clicked. Answers and errors are shown
// verbatim as text.
import { el, field, run, show } from "../ui.js";

export const id = "brand";
export const title = "Brand";

const PREVIEW_BYTES = 1024;

// A box holding a JSON object of strings (`label` names it in errors): {map} or {error}.
export function readStringMap(text, label) {
  if (text.trim() === "") return { map: {} };
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    return { error: label + ": not JSON: " + err.message };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    return { error: label + ": expected a JSON object of strings" };
  }
  for (const [name, v] of Object.entries(value)) {
    if (typeof v !== "string") return { error: label + ": the value of " + JSON.stringify(name) + " is not a string" };
  }
  return { map: value };
}

// The headers box as an object of strings, or an error text.
export function readHeaders(text) {
  const read = readStringMap(text, "headers");
  return read.error ? read : { headers: read.map };
}

// The filters box: a JSON array, sent as written (the command says what is wrong with it).
export function readFilters(text) {
  if (text.trim() === "") return { filters: [] };
  try {
    const value = JSON.parse(text);
    if (!Array.isArray(value)) return { error: "filters: expected a JSON array" };
    return { filters: value };
  } catch (err) {
    return { error: "filters: not JSON: " + err.message };
  }
}

// UTF-8 text as standard Base64.
export function textToBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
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
  const files = mountFiles(section, dorv);
  mountUpload(section, dorv, files);
  mountHttp(section, dorv);
  mountKeychain(section, dorv);
}

// The picked and dropped files, each with a Read button. Answers the list's owner, which the
// upload form reads.
function mountFiles(section, dorv) {
  const filtersInput = el("textarea", { name: "filters", rows: 2, cols: 50 });
  filtersInput.value = '[{"name": "All files", "extensions": ["*"]}]';
  const list = el("ul", { "data-picked-list": "" });
  const out = el("pre", { "data-files-out": "" });
  const known = new Map(); // path -> name, in arrival order
  const listeners = [];

  function add(files) {
    for (const file of files) {
      if (known.has(file.path)) continue;
      known.set(file.path, file.name);
      const read = el("button", {
        "data-read-path": file.path,
        onclick: async () => {
          try {
            show(out, describeBytes(await dorv.invoke("brand_read_picked_file", { path: file.path })));
          } catch (err) {
            show(out, err, true);
          }
          out.dataset.finished = "true";
        },
      }, ["Read"]);
      list.append(el("li", {}, [file.name + " — " + file.path + " ", read]));
    }
    for (const listener of listeners) listener();
  }

  dorv.listen("brand://file-drop", (e) => add(Array.isArray(e.payload) ? e.payload : []));
  section.append(
    el("h3", {}, ["Files"]),
    el("label", { class: "field" }, [el("span", {}, ["Filters (JSON)"]), filtersInput]),
    el("div", {}, [
      el("button", {
        "data-files-action": "Pick",
        onclick: async () => {
          const read = readFilters(filtersInput.value);
          if (read.error) {
            show(out, read.error, true);
          } else {
            try {
              const picked = await dorv.invoke("brand_pick_files", { filters: read.filters });
              add(picked);
              show(out, picked);
            } catch (err) {
              show(out, err, true);
            }
          }
          out.dataset.finished = "true";
        },
      }, ["Pick files…"]),
    ]),
    list,
    out,
  );
  return { known, onChange: (listener) => listeners.push(listener) };
}

function mountUpload(section, dorv, files) {
  const [urlRow, urlInput] = field("URL", { name: "uploadUrl", size: 50, placeholder: "https://…" });
  const [methodRow, methodInput] = field("Method", { name: "uploadMethod", size: 8, value: "POST" });
  const headersInput = el("textarea", { name: "uploadHeaders", rows: 2, cols: 50, placeholder: "{}" });
  const fieldsInput = el("textarea", { name: "uploadFields", rows: 2, cols: 50, placeholder: '{"note": "…"}' });
  const [partRow, partInput] = field("Part name", { name: "uploadField", size: 15, value: "file" });
  const [fileNameRow, fileNameInput] = field("File name", { name: "uploadFilename", size: 20, value: "upload.txt" });
  const [typeRow, typeInput] = field("Content type", { name: "uploadContentType", size: 25, placeholder: "(none)" });
  const source = el("select", { name: "uploadSource" }, [el("option", { value: "" }, ["(inline text)"])]);
  const textInput = el("textarea", { name: "uploadText", rows: 3, cols: 50 });
  const out = el("pre", { "data-upload-out": "" });

  files.onChange(() => {
    for (const [path, name] of files.known) {
      if (![...source.options].some((o) => o.value === path)) source.append(el("option", { value: path }, [name + " — " + path]));
    }
  });

  async function send() {
    const headers = readStringMap(headersInput.value, "headers");
    const fields = readStringMap(fieldsInput.value, "fields");
    const bad = headers.error || fields.error;
    if (bad) return show(out, bad, true);
    const file = { field: partInput.value, filename: fileNameInput.value };
    if (typeInput.value !== "") file.content_type = typeInput.value;
    if (source.value === "") file.content_base64 = textToBase64(textInput.value);
    else file.path = source.value;
    const req = { url: urlInput.value, method: methodInput.value || null, headers: headers.map, fields: fields.map, files: [file] };
    await run(out, dorv, "brand_upload", { req });
  }

  section.append(
    el("h3", {}, ["Upload"]),
    urlRow,
    methodRow,
    el("label", { class: "field" }, [el("span", {}, ["Headers (JSON)"]), headersInput]),
    el("label", { class: "field" }, [el("span", {}, ["Fields (JSON)"]), fieldsInput]),
    partRow,
    fileNameRow,
    typeRow,
    el("label", { class: "field" }, [el("span", {}, ["File"]), source]),
    el("label", { class: "field" }, [el("span", {}, ["Inline text"]), textInput]),
    el("div", {}, [el("button", { "data-upload-action": "Upload", onclick: async () => {
      await send();
      out.dataset.finished = "true";
    } }, ["Upload"])]),
    out,
  );
}

function mountHttp(section, dorv) {
  const [methodRow, methodInput] = field("Method", { name: "httpMethod", size: 8, value: "GET" });
  const [urlRow, urlInput] = field("URL", { name: "httpUrl", size: 50, placeholder: "https://…" });
  const headersInput = el("textarea", { name: "httpHeaders", rows: 2, cols: 50, placeholder: "{}" });
  const bodyInput = el("textarea", { name: "httpBody", rows: 3, cols: 50, placeholder: "(no body)" });
  const out = el("pre", { "data-http-out": "" });

  async function send(command) {
    const headers = readStringMap(headersInput.value, "headers");
    if (headers.error) return show(out, headers.error, true);
    const req = { method: methodInput.value, url: urlInput.value, headers: headers.map };
    if (bodyInput.value !== "") req.body = bodyInput.value;
    await run(out, dorv, command, { req });
  }

  const button = (label, command) => el("button", { "data-http-action": label, onclick: async () => {
    await send(command);
    out.dataset.finished = "true";
  } }, [label]);
  section.append(
    el("h3", {}, ["HTTP"]),
    methodRow,
    urlRow,
    el("label", { class: "field" }, [el("span", {}, ["Headers (JSON)"]), headersInput]),
    el("label", { class: "field" }, [el("span", {}, ["Body"]), bodyInput]),
    el("div", {}, [button("Send (text)", "brand_http"), " ", button("Send (bytes)", "brand_http_bytes")]),
    out,
  );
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
