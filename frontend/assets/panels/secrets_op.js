// The Secrets panel's 1Password section: the CLI's status, an account choice, the vaults,
// items and fields of the chosen ones, and "Use in draft", which adds a one_password alias to
// the catalog draft for Validate to check. Only identifiers, names, labels and origins come
// back from the commands; every one of them is shown as text, errors verbatim.
import { el } from "../ui.js";

function cell(text) {
  return el("td", {}, [text ?? ""]);
}

function table(name, headers) {
  const body = el("tbody");
  const node = el("table", { "data-op": name }, [
    el("thead", {}, [el("tr", {}, headers.map((h) => el("th", {}, [h])))]),
    body,
  ]);
  return [node, body];
}

// The alias "Use in draft" adds: the locator names the vault and the item by id.
export function opDraftAlias(name, vault, item, fields, account) {
  const alias = { alias: name, provider: "one_password", locator: `op://${vault}/${item}`, fields };
  if (account) alias.account = account;
  return alias;
}

// `draft` reads and writes the catalog draft's text; `parseDraft` is the panel's own reader.
export function mountOnePassword(section, dorv, draft, parseDraft) {
  const status = el("pre", { "data-op": "status" });
  const accountChoice = el("select", { "data-op": "account" });
  const error = el("pre", { class: "error", "data-op": "error" });
  const [vaults, vaultRows] = table("vaults", ["vault", "name"]);
  const [items, itemRows] = table("items", ["title", "category", "url"]);
  const [fields, fieldRows] = table("fields", ["field", "label", "kind", "section"]);
  const aliasName = el("input", { "data-op": "alias", placeholder: "alias name" });
  const useOutcome = el("pre", { "data-op": "use-outcome" });

  let chosen = { vault: null, item: null, fields: [] };

  const account = () => accountChoice.value || null;
  const withAccount = (args) => (account() ? { ...args, account: account() } : args);
  function showError(err) {
    error.textContent = err === undefined ? "" : String(err);
  }
  async function call(command, args) {
    try {
      const reply = await dorv.invoke(command, args);
      showError(undefined);
      return reply;
    } catch (err) {
      showError(err);  // the command's own text
      return undefined;
    }
  }
  function clear(...bodies) {
    for (const body of bodies) body.replaceChildren();
  }

  async function refresh() {
    const reply = await call("secrets_op_status", {});
    if (!reply) return;
    status.textContent = !reply.installed
      ? "1Password CLI: not installed"
      : reply.account
        ? `1Password CLI: signed in as ${reply.email}`
        : "1Password CLI: installed, no account";
    accountChoice.replaceChildren(
      el("option", { value: "" }, ["(CLI default account)"]),
      ...reply.accounts.map((a) => el("option", { value: a.id }, [`${a.email} (${a.url})`])),
    );
    await listVaults();
  }

  async function listVaults() {
    clear(vaultRows, itemRows, fieldRows);
    chosen = { vault: null, item: null, fields: [] };
    const reply = await call("secrets_list_vaults", withAccount({}));
    for (const vault of reply ?? []) {
      const row = el("tr", { "data-op-vault": vault.id }, [cell(vault.id), cell(vault.name)]);
      row.addEventListener("click", () => listItems(vault.id));
      vaultRows.append(row);
    }
  }

  async function listItems(vault) {
    clear(itemRows, fieldRows);
    chosen = { vault, item: null, fields: [] };
    const reply = await call("secrets_list_items", withAccount({ vault }));
    for (const item of reply ?? []) {
      const row = el("tr", { "data-op-item": item.id }, [cell(item.title), cell(item.category), cell(item.url)]);
      row.addEventListener("click", () => listFields(vault, item.id));
      itemRows.append(row);
    }
  }

  async function listFields(vault, item) {
    clear(fieldRows);
    chosen = { vault, item, fields: [] };
    const reply = await call("secrets_list_fields", withAccount({ vault, item }));
    for (const field of reply ?? []) {
      const box = el("input", { type: "checkbox", "data-op-field": field.field });
      box.addEventListener("change", () => {
        chosen.fields = chosen.fields.filter((f) => f !== field.field);
        if (box.checked) chosen.fields.push(field.field);
      });
      const label = el("label", {}, [box, field.field]);
      fieldRows.append(el("tr", {}, [el("td", {}, [label]), cell(field.label), cell(field.kind), cell(field.section)]));
    }
  }

  function useInDraft() {
    if (!chosen.vault || !chosen.item) return (useOutcome.textContent = "choose a vault and an item first");
    if (!aliasName.value) return (useOutcome.textContent = "name the alias first");
    const parsed = parseDraft(draft.read());
    if (parsed.error) return (useOutcome.textContent = parsed.error);
    const alias = opDraftAlias(aliasName.value, chosen.vault, chosen.item, [...chosen.fields], account());
    draft.write(JSON.stringify([...parsed.aliases, alias], null, 2));
    useOutcome.textContent = `added ${alias.alias}; Validate checks it`;
  }

  accountChoice.addEventListener("change", listVaults);
  section.append(
    el("h3", {}, ["1Password"]),
    el("button", { onclick: refresh, "data-op": "refresh" }, ["Refresh"]),
    status,
    el("label", { class: "field" }, [el("span", {}, ["Account"]), accountChoice]),
    error,
    el("h4", {}, ["Vaults"]),
    vaults,
    el("h4", {}, ["Items"]),
    items,
    el("h4", {}, ["Fields"]),
    fields,
    el("div", {}, [aliasName, el("button", { onclick: useInDraft, "data-op": "use" }, ["Use in draft"])]),
    useOutcome,
  );
}
