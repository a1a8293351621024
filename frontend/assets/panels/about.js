import { el } from "../ui.js";

export const id = "about";
export const title = "About";

export function mount(section) {
  section.append(
    el("p", {}, [
      "Dorv Desktop is the desktop home of the Dorv web app and an edge node of the service.",
    ]),
  );
}
