// The Secrets panel's native store form: an alias, its display name, its field names and one
// password input per field. The values go to `secrets_native_store` and nowhere else: never
// into local storage, an attribute or a text node, and every value input is emptied as soon
// as the call is sent, whatever its outcome.
import { el, field } from "../ui.js";

const NEW_ALIAS_FIELDS = "token";

// Field names as the user typed them, comma-separated; blanks and repeats dropped.
export function fieldNames(text) {
  const names = text.split(",").map((s) => s.trim()).filter((s) => s.length > 0);
  return [...new Set(names)];
}

// `store(args)` sends { alias, label, values } with the panel's revision; `aliases()` gives the
// snapshot's aliases (whose field names are fixed when their values are replaced).
export function mountNativeStore(section, { store, aliases }) {
  const [aliasRow, aliasInput] = field("Alias", { "data-secrets-store": "alias", size: 24, autocomplete: "off" });
  const [labelRow, labelInput] = field("Display name", { "data-secrets-store": "label", size: 24, autocomplete: "off" });
  const [fieldsRow, fieldsInput] = field("Field names", { "data-secrets-store": "fields", size: 24, value: NEW_ALIAS_FIELDS });
  const valueBox = el("div", { "data-secrets-store": "values" });
  const submit = el("button", { "data-secrets-store": "submit" }, ["Store in OS keychain"]);
  const hint = el("p", { "data-secrets-store": "hint" });
  let inputs = new Map();  // field name -> password input

  // Rebuilds the value inputs for the current field names, keeping what was typed in a field
  // whose name stays.
  function rebuildValues() {
    const next = new Map();
    for (const name of fieldNames(fieldsInput.value)) {
      const input = inputs.get(name) ?? el("input", { type: "password", autocomplete: "off", "data-secrets-value": name });
      next.set(name, input);
    }
    inputs = next;
    valueBox.replaceChildren(...[...next].map(([name, input]) => el("label", { class: "field" }, [el("span", {}, [name]), input])));
  }

  // An existing alias keeps its field names; a new one is proposed "token".
  function followAlias() {
    const existing = aliases().find((a) => a.alias === aliasInput.value);
    if (existing) {
      fieldsInput.value = existing.fields.join(", ");
      fieldsInput.readOnly = true;
    } else if (fieldsInput.readOnly) {
      fieldsInput.value = NEW_ALIAS_FIELDS;
      fieldsInput.readOnly = false;
    }
    rebuildValues();
  }

  function clearValues() {
    for (const input of inputs.values()) input.value = "";
  }

  async function send() {
    const values = {};
    for (const [name, input] of inputs) values[name] = input.value;
    clearValues();
    const label = labelInput.value.trim();
    await store({ alias: aliasInput.value, label: label === "" ? null : label, values });
  }

  aliasInput.addEventListener("input", followAlias);
  fieldsInput.addEventListener("input", rebuildValues);
  submit.addEventListener("click", send);
  rebuildValues();
  section.append(el("h3", {}, ["Store values in the OS keychain"]), aliasRow, labelRow, fieldsRow, valueBox, submit, hint);

  // Called after every snapshot and draft change: whether changes may be sent now, and why not.
  return {
    refresh(enabled, reason) {
      submit.disabled = !enabled;
      hint.textContent = enabled ? "" : reason;
      followAlias();
    },
  };
}
