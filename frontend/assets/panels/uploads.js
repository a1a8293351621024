// Uploads: the upload queue (all entries, or the pending ones), the upload journal, and per
// entry annotate / mark uploaded / record attempt / remove / reset; purge with an optional
// retention. Answers and errors are shown verbatim as text; "upload-queue:changed" refreshes.
import { el, field, run, show } from "../ui.js";

export const id = "uploads";
export const title = "Uploads";

function entryLine(e) {
  const name = e.explicit_title ?? e.detected_title ?? "";
  const parts = [e.id, e.status, `${e.bytes} bytes`, `attempts ${e.attempts}`];
  if (name) parts.push(`"${name}"`);
  if (e.last_error) parts.push(`last error: ${e.last_error}`);
  if (e.uploaded_capture_id) parts.push(`capture ${e.uploaded_capture_id}`);
  return parts.join(" · ");
}

export function mount(section, dorv) {
  const list = el("ul", { "data-uploads-list": "" });
  const out = el("pre", { "data-uploads-out": "" });
  const journal = el("pre", { "data-uploads-journal": "" });
  const [limitRow, limitInput] = field("Journal limit", { name: "limit", type: "number", min: "0", placeholder: "empty: 100" });
  const [retentionRow, retentionInput] = field("Retention days", { name: "retentionDays", type: "number", min: "0", placeholder: "empty: 7" });
  let pendingOnly = false;

  const numberOrNull = (input) => (input.value === "" ? null : Number(input.value));

  function entryRow(entry) {
    const [textRow, textInput] = field("Text", { placeholder: "title, capture id or error" });
    const act = (command, args) => async () => {
      await run(out, dorv, command, { id: entry.id, ...args() });
      refresh();
    };
    return el("li", { "data-upload-id": entry.id }, [
      el("div", {}, [entryLine(entry)]),
      textRow,
      el("button", { onclick: act("upload_queue_annotate_title", () => ({ title: textInput.value })) }, ["Annotate"]),
      " ",
      el("button", { onclick: act("upload_queue_mark_uploaded", () => ({ captureId: textInput.value })) }, ["Mark uploaded"]),
      " ",
      el("button", { onclick: act("upload_queue_record_attempt", () => ({ error: textInput.value })) }, ["Record attempt"]),
      " ",
      el("button", { onclick: act("upload_queue_remove", () => ({})) }, ["Remove"]),
      " ",
      el("button", { onclick: act("upload_queue_reset_attempts", () => ({})) }, ["Reset"]),
    ]);
  }

  async function refresh() {
    try {
      const entries = await dorv.invoke(pendingOnly ? "upload_queue_list_pending" : "upload_queue_list", {});
      list.replaceChildren(...entries.map(entryRow));
      if (entries.length === 0) list.append(el("li", {}, [pendingOnly ? "nothing pending" : "queue empty"]));
    } catch (err) {
      show(out, err, true);
    }
  }

  dorv.listen("upload-queue:changed", () => refresh());

  section.append(
    el("div", {}, [
      el("button", { onclick: () => { pendingOnly = false; refresh(); } }, ["Queue"]),
      " ",
      el("button", { onclick: () => { pendingOnly = true; refresh(); } }, ["Pending"]),
    ]),
    list,
    retentionRow,
    el("button", {
      onclick: async () => {
        await run(out, dorv, "upload_queue_purge", { retentionDays: numberOrNull(retentionInput) });
        refresh();
      },
    }, ["Purge"]),
    out,
    limitRow,
    el("button", { onclick: () => run(journal, dorv, "upload_journal_list", { limit: numberOrNull(limitInput) }) }, ["Journal"]),
    journal,
  );
  refresh();
}
