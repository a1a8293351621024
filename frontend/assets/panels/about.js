import { el } from "../ui.js";

export const id = "about";
export const title = "About";

export function mount(section, dorv) {
  const version = el("span", {}, ["…"]);
  section.append(
    el("p", {}, [
      "Dorv Desktop is the desktop home of the Dorv web app and an edge node of the service.",
    ]),
    el("p", {}, ["Native version: ", version]),
  );
  dorv
    .invoke("plugin:app|version")
    .then((v) => (version.textContent = String(v)))
    .catch((err) => (version.textContent = "unavailable (" + String(err) + ")"));
}
