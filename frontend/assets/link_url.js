// The link URL that the service expects, built from the API base URL the user signed in to.
//
// The API base's scheme becomes the websocket one (http -> ws, https -> wss), a trailing "/api"
// (with or without a final slash) is removed, the path "/ws" is appended, and the query keys
// follow in a fixed order; the two model keys only when set, and "acp_manageable=true" last,
// only for a device the user declares manageable (the service may then run cookbook kits on
// it). The token never goes into the URL: the native side sends it in the upgrade's
// subprotocol header.
export function buildLinkUrl(apiBase, info) {
  let base;
  try {
    base = new URL(String(apiBase).trim());
  } catch (_) {
    throw new Error("the API base URL is not a valid URL");
  }
  const schemes = { "http:": "ws:", "https:": "wss:" };
  const scheme = schemes[base.protocol];
  if (!scheme) throw new Error("the API base URL must start with http:// or https://");

  let path = base.pathname.replace(/\/api\/?$/, "").replace(/\/+$/, "");
  const query = new URLSearchParams();
  query.append("client_type", "desktop");
  query.append("device_id", info.deviceId);
  query.append("device_name", info.deviceName);
  query.append("os", info.os);
  query.append("app_version", info.appVersion);
  query.append("inference_capable", info.inferenceCapable ? "true" : "false");
  query.append("tools_capable", info.toolsCapable ? "true" : "false");
  query.append("transcribe_capable", info.transcribeCapable ? "true" : "false");
  query.append("close_codes", "v2");
  if (info.inferenceModel) query.append("inference_model", info.inferenceModel);
  if (info.transcribeModel) query.append("transcribe_model", info.transcribeModel);
  if (info.manageable) query.append("acp_manageable", "true");
  return `${scheme}//${base.host}${path}/ws?${query.toString()}`;
}

// Reads a sign-in deep link "zyq-desktop://signin?api=<API base URL>&token=<token>" (values
// URL-encoded); null for any other URL.
export function parseSignInLink(text) {
  let url;
  try {
    url = new URL(String(text));
  } catch (_) {
    return null;
  }
  if (url.protocol !== "zyq-desktop:") return null;
  const target = (url.host || url.pathname.replace(/^\/+/, "")).replace(/\/+$/, "");
  if (target !== "signin") return null;
  const api = url.searchParams.get("api");
  const token = url.searchParams.get("token");
  if (!api || !token) return null;
  return { api, token };
}

// Whether the API base of a sign-in link names one of the brand's declared hosts. Entries
// read as the native side reads them: "*.example.com" stands for every host below
// example.com (not example.com itself), anything else for exactly that host; only A-Z are
// lower-cased. Returns the host name to show the person, and whether it is declared (false
// for anything unreadable).
export function signInHost(apiBase, allowedHosts) {
  let host;
  try {
    // "api.example.com." names the same host as "api.example.com".
    host = new URL(String(apiBase).trim()).hostname.replace(/\.$/, "");
  } catch (_) {
    return { host: String(apiBase), declared: false };
  }
  const lower = (text) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const declared = (Array.isArray(allowedHosts) ? allowedHosts : []).some((entry) => {
    if (typeof entry !== "string") return false;
    if (entry.length >= 2 && entry.startsWith("*.")) {
      const below = lower(entry.slice(2));
      return below !== "" && host.endsWith("." + below);  // "*." alone declares nothing
    }
    return host === lower(entry);
  });
  return { host, declared };
}
