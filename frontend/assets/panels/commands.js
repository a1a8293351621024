// Every native command by name: pick one, edit its arguments as JSON and see the answer or
// the error text verbatim. A quick way to see what this build can do.
import { COMMANDS } from "../commands.js";
import { el, run, show } from "../ui.js";

export const id = "commands";
export const title = "Commands";

export function mount(section, dorv) {
  const select = el("select", {}, COMMANDS.map(([name]) => el("option", { value: name }, [name])));
  const args = el("textarea", { rows: 4, cols: 60, spellcheck: "false" });
  const out = el("pre");
  const messages = el("pre");

  const template = () => {
    const [, keys] = COMMANDS.find(([name]) => name === select.value);
    args.value = JSON.stringify(Object.fromEntries(keys.map((k) => [k, null])), null, 2);
  };
  select.addEventListener("change", template);
  template();

  const invoke = el("button", {}, ["Invoke"]);
  invoke.addEventListener("click", async () => {
    let parsed;
    try {
      parsed = args.value.trim() === "" ? {} : JSON.parse(args.value);
    } catch (err) {
      show(out, "arguments are not JSON: " + String(err), true);
      return;
    }
    // Argument values "channel" become a channel whose messages are listed below.
    const received = [];
    for (const [key, value] of Object.entries(parsed)) {
      if (value === "channel") {
        parsed[key] = new dorv.Channel((m) => {
          received.push(m);
          show(messages, received);
        });
      }
    }
    messages.textContent = "";
    await run(out, dorv, select.value, parsed);
  });

  section.append(
    el("p", {}, ['Write "channel" as an argument value to open a channel for it.']),
    el("div", { class: "field" }, [select, invoke]),
    args,
    el("h3", {}, ["Answer"]),
    out,
    el("h3", {}, ["Channel messages"]),
    messages,
  );
}
