// The "Secrets" panel: whether the edge's tools may use the catalog, the stored catalog (its
// aliases, notices and keychain cleanup), the catalog draft (JSON text kept in local storage as
// the page's stored settings, checked with the native validation and saved), the native store
// form and the 1Password section, which adds aliases to the draft.
//
// The last catalog reply is the snapshot: every change sends its revision, each reply replaces
// it and the draft, and store and remove wait while the draft differs from it. After a rejected
// change the catalog is loaded again, so the page shows what is stored. The draft names fields
// and grants only; secret values are typed in the store form's password inputs and nowhere else.
import { el } from "../ui.js";
import { mountNativeStore } from "./secrets_native.js";
import { mountOnePassword } from "./secrets_op.js";

export const id = "secrets";
export const title = "Secrets";

const DRAFT_KEY = "dorv.secrets.catalogDraft";

export const REJECTED_NOTICE =
  "The operation could not be confirmed. Reload the catalog before retrying; unlock the OS keychain if needed. Submitted values have been cleared.";
export const VALIDATION_NOTICE = "The catalog needs correction before secrets can be used:";
export const CLEANUP_NOTICE =
  "The catalog was saved, but OS keychain cleanup is pending. Unlock the keychain and retry cleanup.";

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

// Whether the draft's alias list is not the snapshot's (no snapshot: nothing to compare with).
export function draftDiffers(text, snapshot) {
  if (!snapshot) return true;
  const parsed = parseDraft(text);
  return parsed.error !== undefined || JSON.stringify(parsed.aliases) !== JSON.stringify(snapshot.aliases);
}

// One grant as a short line: its kind and origin (and the browser server or HTTP methods).
export function grantText(usage) {
  if (usage.kind === "http") return `http ${usage.origin} ${(usage.methods ?? []).join(",")}`;
  if (usage.kind === "browser") return `browser ${usage.origin} (${usage.server})`;
  return String(usage.kind);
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

const cell = (text) => el("td", {}, [text ?? ""]);

export function mount(section, dorv) {
  let snapshot = null;  // the last catalog reply
  let busy = false;     // a change is on its way

  // "Use secrets for edge tools": off at every start, as the program's own flag.
  const enabled = el("input", { type: "checkbox", "data-secrets": "enabled" });
  const enabledError = el("pre", { class: "error", "data-secrets": "enabled-error" });
  // The switch waits for each call, so two flips cannot reach the program out of order.
  enabled.addEventListener("change", async () => {
    enabledError.textContent = "";
    enabled.disabled = true;
    try {
      await dorv.invoke("secrets_set_catalog", { enabled: enabled.checked });
    } catch (err) {
      enabledError.textContent = String(err);  // the activation's text, verbatim
    } finally {
      enabled.disabled = false;
    }
  });

  const draft = el("textarea", { rows: 14, cols: 80, spellcheck: "false", "data-secrets": "draft" });
  draft.value = storedDraft();
  const outcome = el("pre", { "data-secrets": "validation" });
  const loadError = el("pre", { class: "error", "data-secrets": "load-error" });
  const revision = el("p", { "data-secrets": "revision" });
  const rejected = el("p", { class: "error", "data-secrets": "rejected" });
  const rejectedError = el("pre", { class: "error", "data-secrets": "rejected-error" });
  const invalid = el("p", { class: "error", "data-secrets": "validation_error" });
  const cleanup = el("p", { "data-secrets": "cleanup" });
  const retry = el("button", { hidden: true, "data-secrets": "recover" }, ["Retry keychain cleanup"]);
  const rows = el("tbody", {});
  const table = el("table", { "data-secrets": "aliases" }, [
    el("thead", {}, [el("tr", {}, ["alias", "provider", "fields", "label", "url", "account", "grants", ""].map((h) => el("th", {}, [h])))]),
    rows,
  ]);
  const saveButton = el("button", { "data-secrets": "save" }, ["Save"]);

  function showOutcome(text, isError) {
    outcome.classList.toggle("error", isError);
    outcome.textContent = text;
  }

  function changeBlocked() {
    if (busy) return "A change is on its way.";
    if (!snapshot) return "Load the catalog first.";
    if (draftDiffers(draft.value, snapshot)) return "Save or reload the draft first: the draft differs from the stored catalog.";
    return null;
  }

  let store;  // the native store form, mounted below
  function refreshControls() {
    const blocked = changeBlocked();
    for (const button of rows.querySelectorAll("button")) button.disabled = blocked !== null;
    saveButton.disabled = busy;
    retry.disabled = busy;
    store.refresh(blocked === null, blocked ?? "");
  }

  function renderAliases(aliases) {
    rows.replaceChildren(
      ...aliases.map((alias) => {
        const grants = alias.usages?.length ? alias.usages.map(grantText).join("; ") : "needs configuration";
        const remove = el("button", { "data-secrets-remove": alias.alias }, ["Remove"]);
        remove.addEventListener("click", () => removeAlias(alias));
        return el("tr", { "data-secrets-alias": alias.alias }, [
          cell(alias.alias), cell(alias.provider), cell(alias.fields.join(", ")), cell(alias.label),
          cell(alias.url), cell(alias.account), cell(grants), el("td", {}, [remove]),
        ]);
      }),
    );
  }

  // A catalog reply becomes the snapshot and replaces the draft.
  function apply(reply) {
    snapshot = reply;
    draft.value = JSON.stringify(reply.aliases, null, 2);
    storeDraft(draft.value);
    revision.textContent = "revision " + reply.revision;
    invalid.textContent = reply.validation_error === null ? "" : VALIDATION_NOTICE + " " + reply.validation_error;
    cleanup.textContent = reply.cleanup_pending ? CLEANUP_NOTICE : "";
    retry.hidden = !reply.cleanup_pending;
    renderAliases(reply.aliases);
    refreshControls();
  }

  async function load(initial) {
    loadError.textContent = "";
    try {
      apply(await dorv.invoke("secrets_catalog_load", { initial }));
    } catch (err) {
      loadError.textContent = String(err);
    }
  }

  function clearRejection() {
    rejected.textContent = "";
    rejectedError.textContent = "";
  }

  // Sends one change with the snapshot's revision. A rejection reloads the catalog, then shows
  // the notice and the command's text.
  async function change(command, args) {
    busy = true;
    refreshControls();
    try {
      const reply = await dorv.invoke(command, { revision: snapshot.revision, ...args });
      clearRejection();
      apply(reply);
    } catch (err) {
      const parsed = parseDraft(draft.value);
      await load(parsed.error ? [] : parsed.aliases);
      rejected.textContent = REJECTED_NOTICE;
      rejectedError.textContent = String(err);
    } finally {
      busy = false;
      refreshControls();
    }
  }

  async function loadClicked() {
    const parsed = parseDraft(draft.value);
    if (parsed.error) {
      loadError.textContent = parsed.error;
      return;
    }
    clearRejection();
    await load(parsed.aliases);
  }

  // Checks the draft with the native validation; gives its alias list when it passes.
  async function validate() {
    const parsed = parseDraft(draft.value);
    if (parsed.error) {
      showOutcome(parsed.error, true);
      return null;
    }
    try {
      await dorv.invoke("secrets_validate_catalog", { aliases: parsed.aliases });
      showOutcome("valid", false);
      return parsed.aliases;
    } catch (err) {
      showOutcome(String(err), true);  // the validator's message, verbatim
      return null;
    }
  }

  async function save() {
    if (!snapshot) return showOutcome("Load the catalog first.", true);
    const aliases = await validate();
    if (aliases) await change("secrets_catalog_save", { aliases });
  }

  // A native alias leaves with its keychain entry; any other is saved away.
  async function removeAlias(alias) {
    if (changeBlocked()) return;
    if (alias.provider === "native") await change("secrets_native_remove", { alias: alias.alias });
    else await change("secrets_catalog_save", { aliases: snapshot.aliases.filter((a) => a.alias !== alias.alias) });
  }

  draft.addEventListener("input", () => {
    storeDraft(draft.value);
    refreshControls();
  });
  saveButton.addEventListener("click", save);
  retry.addEventListener("click", () => change("secrets_native_recover", {}));

  section.append(
    el("label", { class: "field" }, [enabled, "Use secrets for edge tools"]),
    enabledError,
    el("h3", {}, ["Stored catalog"]),
    el("button", { onclick: loadClicked, "data-secrets": "load" }, ["Load"]),
    loadError,
    revision,
    rejected,
    rejectedError,
    invalid,
    cleanup,
    retry,
    table,
    el("h3", {}, ["Catalog draft"]),
    el("p", {}, ["Aliases as a JSON array. Values are never written here."]),
    draft,
    el("div", {}, [el("button", { onclick: validate, "data-secrets": "validate" }, ["Validate"]), saveButton]),
    outcome,
  );
  store = mountNativeStore(section, {
    store: (args) => (changeBlocked() ? undefined : change("secrets_native_store", args)),
    aliases: () => snapshot?.aliases ?? [],
  });
  const draftText = {
    read: () => draft.value,
    write: (text) => {
      draft.value = text;
      storeDraft(text);
      refreshControls();
    },
  };
  mountOnePassword(section, dorv, draftText, parseDraft);
  refreshControls();
}
