// Small DOM helpers. Text always goes in as text nodes: data from the service or from files
// is never parsed as HTML.
export function el(tag, attrs = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children) {
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A labelled input; returns [row, input].
export function field(label, attrs = {}) {
  const input = el("input", attrs);
  return [el("label", { class: "field" }, [el("span", {}, [label]), input]), input];
}

// Shows a value (any JSON) or an error in a <pre>, as text.
export function show(pre, value, isError = false) {
  pre.classList.toggle("error", isError);
  pre.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

// Runs invoke and shows the outcome in `pre`.
export async function run(pre, dorv, command, args) {
  try {
    const result = await dorv.invoke(command, args);
    show(pre, result);
    return result;
  } catch (err) {
    show(pre, err, true);
    return undefined;
  }
}
