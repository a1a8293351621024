// The device as the app sees it: its stable identifier (kept in local storage too, and handed
// back as the fallback), host and system facts, a desktop notification, and opening links and
// files with the desktop's handlers.
import { el, field, run, show } from "../ui.js";

export const id = "device";
export const title = "Device";

const STORAGE_KEY = "dorv.deviceId";

function storedDeviceId() {
  try {
    return window.localStorage.getItem(STORAGE_KEY);
  } catch (_) {
    return null;
  }
}

function rememberDeviceId(value) {
  try {
    window.localStorage.setItem(STORAGE_KEY, value);
  } catch (_) {
    // Storage may be unavailable; the native file still keeps the identifier.
  }
}

export function mount(section, dorv) {
  const idOut = el("pre");
  const infoOut = el("pre");
  const systemOut = el("pre");
  const gpuOut = el("pre", { "data-device": "gpu" });
  const notifyOut = el("pre");
  const openOut = el("pre");

  async function loadDeviceId() {
    const fallback = storedDeviceId();
    const value = await run(idOut, dorv, "device_id", { fallback });
    if (typeof value === "string") {
      rememberDeviceId(value);
      show(idOut, value + (fallback && fallback !== value ? "  (stored fallback: " + fallback + ")" : ""));
    }
  }

  // The GPU line: the accelerator llama-server would use, or none.
  async function loadSystemInfo() {
    const info = await run(systemOut, dorv, "system_info", {});
    if (!info) return;
    show(gpuOut, info.gpu_name === null
      ? "GPU: none"
      : "GPU: " + info.gpu_name + " (" + Math.round(info.gpu_budget_bytes / 1048576) + " MiB)");
  }

  const [titleRow, titleInput] = field("Title", { value: "Dorv Desktop" });
  const [bodyRow, bodyInput] = field("Body", { value: "A test notification" });
  const [urlRow, urlInput] = field("URL", { value: "https://example.com", size: 40 });
  const [pathRow, pathInput] = field("Path", { placeholder: "/home/…", size: 40 });

  section.append(
    el("h3", {}, ["Identifier"]),
    el("button", { onclick: loadDeviceId }, ["Read device id"]),
    idOut,
    el("h3", {}, ["Device and system"]),
    el("button", { onclick: () => run(infoOut, dorv, "device_info", {}) }, ["Device info"]),
    infoOut,
    el("button", { onclick: () => loadSystemInfo() }, ["System info"]),
    systemOut,
    gpuOut,
    el("h3", {}, ["Notification"]),
    titleRow,
    bodyRow,
    el("button", {
      onclick: () => run(notifyOut, dorv, "notify", { title: titleInput.value, body: bodyInput.value }),
    }, ["Notify"]),
    notifyOut,
    el("h3", {}, ["Open with the desktop"]),
    urlRow,
    el("button", {
      onclick: () => run(openOut, dorv, "open_in_default_browser", { url: urlInput.value }),
    }, ["Open URL"]),
    pathRow,
    el("button", { onclick: () => run(openOut, dorv, "open_path", { path: pathInput.value }) }, [
      "Open path",
    ]),
    openOut,
  );

  loadDeviceId();
  run(infoOut, dorv, "device_info", {});
}
