// The main window's page: a header and one panel per subsystem (assets/panels/).
import { panels } from "./panels/index.js";
import { el } from "./ui.js";
import { VERSION } from "./version.js";

function render() {
  const root = document.getElementById("root");
  const header = el("header", { class: "app-header" }, [
    el("h1", {}, ["Dorv Desktop"]),
    el("span", { class: "version" }, ["v" + VERSION]),
  ]);
  const nav = el("nav", { class: "panel-nav" });
  const area = el("main", { class: "panel-area" });
  root.replaceChildren(header, el("div", { class: "layout" }, [nav, area]));

  const dorv = window.__DORV__;
  for (const panel of panels) {
    const section = el("section", { class: "panel", id: "panel-" + panel.id }, [
      el("h2", {}, [panel.title]),
    ]);
    area.append(section);
    nav.append(el("a", { href: "#panel-" + panel.id }, [panel.title]));
    try {
      panel.mount(section, dorv);
    } catch (err) {
      section.append(el("p", { class: "error" }, ["panel failed: " + String(err)]));
    }
  }
  document.body.dataset.ready = "true";
}

render();
