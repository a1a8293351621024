// The page side of the native bridge. The shell injects this file at document start into
// every top frame (as a classic script, before the page's own modules run) and calls into
// `window.__DORV__` to deliver events and channel messages.
//
//   const { invoke, listen, Channel } = window.__DORV__;
//   await invoke("device_id", { fallback: null });      // resolves with the result,
//                                                       // rejects with the error string
//   await invoke("plugin:fs|read_file", { path });      // a binary answer: a Uint8Array
//   const stop = await listen("dorv://ws-status", (e) => console.log(e.payload));
//   const ch = new Channel((msg) => ...); invoke("download_model", { id, onProgress: ch });
(function () {
  "use strict";
  if (window.__DORV__) return;

  const channels = new Map();  // id -> callback
  const listeners = new Map(); // event -> Set of callbacks
  let nextChannelId = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, (message) => this.onmessage(message));
    }
    close() {
      channels.delete(this.id);
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  async function invoke(command, args) {
    const bytes = args instanceof Uint8Array || args instanceof ArrayBuffer;
    const body = bytes ? args : JSON.stringify(args === undefined ? {} : args);
    let response;
    try {
      response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
        method: "POST",
        // text/plain keeps the request simple (no CORS preflight); the kind of body travels
        // in the path-free header below only for bytes.
        headers: { "Content-Type": bytes ? "application/octet-stream" : "text/plain" },
        body,
      });
    } catch (err) {
      throw "ipc: " + String(err);
    }
    // A binary answer (application/octet-stream) is the bytes themselves, never JSON.
    if (response.ok && response.headers.get("Content-Type") === "application/octet-stream") {
      return new Uint8Array(await response.arrayBuffer());
    }
    const text = await response.text();
    let value;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch (_) {
      value = text;
    }
    if (!response.ok) throw value;
    return value;
  }

  async function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const wrapped = (payload) => callback({ event, payload });
    set.add(wrapped);
    return () => set.delete(wrapped);
  }

  // Called by the shell.
  function dispatchEvent(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const cb of Array.from(set)) {
      try {
        cb(payload);
      } catch (err) {
        console.error("listener of", event, "failed:", err);
      }
    }
  }

  function dispatchChannel(id, message) {
    const cb = channels.get(id);
    if (cb) cb(message);
  }

  Object.defineProperty(window, "__DORV__", {
    value: Object.freeze({ invoke, listen, Channel, dispatchEvent, dispatchChannel }),
    writable: false,
    configurable: false,
  });
})();
