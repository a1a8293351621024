// The recorder bar's page (filled by the recording panel's work).
import { el } from "./ui.js";

document.getElementById("root").replaceChildren(el("span", { class: "rec-dot" }), el("span", {}, ["Recording"]));
