// The secret catalog draft: the alias list as JSON text, kept in local storage as the page's
// stored settings, checked with the native validation, and the stored catalog loaded (the
// draft creates it on the first load). The draft names fields and grants only; secret values
// are never typed here, stored here or shown here.
import { el } from "../ui.js";

export const id = "secrets";
export const title = "Secrets";

const DRAFT_KEY = "dorv.secrets.catalogDraft";

// The draft's alias list, or an error text when it is not a JSON array.
export function parseDraft(text) {
  let value;
  try {
    value = JSON.parse(text.trim() === "" ? "[]" : text);
  } catch (err) {
    return { error: "the draft is not JSON: " + err.message };
  }
  if (!Array.isArray(value)) return { error: "the draft must be a JSON array of aliases" };
  return { aliases: value };
}

function storedDraft() {
  try {
    return window.localStorage.getItem(DRAFT_KEY) ?? "[]";
  } catch (_) {
    return "[]";
  }
}

function storeDraft(text) {
  try {
    window.localStorage.setItem(DRAFT_KEY, text);
  } catch (_) {
    // Storage may be unavailable; the draft then lives as long as the page.
  }
}

export function mount(section, dorv) {
  const draft = el("textarea", { rows: 14, cols: 80, spellcheck: "false", "data-secrets": "draft" });
  draft.value = storedDraft();
  draft.addEventListener("input", () => storeDraft(draft.value));
  const outcome = el("pre", { "data-secrets": "validation" });

  function showOutcome(text, isError) {
    outcome.classList.toggle("error", isError);
    outcome.textContent = text;
  }

  async function validate() {
    const parsed = parseDraft(draft.value);
    if (parsed.error) return showOutcome(parsed.error, true);
    try {
      await dorv.invoke("secrets_validate_catalog", { aliases: parsed.aliases });
      showOutcome("valid", false);
    } catch (err) {
      showOutcome(String(err), true);  // the validator's message, verbatim
    }
  }

  // The four members of the catalog reply, each as text.
  const loaded = {
    revision: el("pre", { "data-secrets": "revision" }),
    aliases: el("pre", { "data-secrets": "aliases" }),
    validation_error: el("pre", { "data-secrets": "validation_error" }),
    cleanup_pending: el("pre", { "data-secrets": "cleanup_pending" }),
  };
  const loadError = el("pre", { class: "error", "data-secrets": "load-error" });

  async function load() {
    const parsed = parseDraft(draft.value);
    if (parsed.error) {
      loadError.textContent = parsed.error;
      return;
    }
    loadError.textContent = "";
    try {
      const reply = await dorv.invoke("secrets_catalog_load", { initial: parsed.aliases });
      for (const [key, pre] of Object.entries(loaded)) {
        const value = reply[key];
        pre.textContent = key + ": " + (typeof value === "string" ? value : JSON.stringify(value));
      }
    } catch (err) {
      loadError.textContent = String(err);
    }
  }

  section.append(
    el("h3", {}, ["Catalog draft"]),
    el("p", {}, ["Aliases as a JSON array. Values are never written here."]),
    draft,
    el("div", {}, [el("button", { onclick: validate, "data-secrets": "validate" }, ["Validate"])]),
    outcome,
    el("h3", {}, ["Stored catalog"]),
    el("button", { onclick: load, "data-secrets": "load" }, ["Load"]),
    loadError,
    ...Object.values(loaded),
  );
}
