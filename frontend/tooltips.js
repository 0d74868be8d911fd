// Information hints: a field label may carry a small "i" inside an element with
// `data-tooltip` (the hint text) and `data-tooltip-kind` (its placement). While the
// pointer is over that element or the focus is inside it, one floating box shows the
// hint. One listener set for the whole document, so hints added later work too.
import { tooltipPosition } from "./tooltip-placement.js";

export function bindTooltipOverlay(doc, win) {
  const box = doc.createElement("div");
  box.id = "tooltip-box";
  box.className = "tooltip-box";
  box.setAttribute("role", "tooltip");
  box.hidden = true;
  doc.body.append(box);

  let area = null;
  let pointerInside = false;
  let focusInside = false;

  function place() {
    if (!area || box.hidden) return;
    const icon = (area.querySelector(".info-icon") ?? area).getBoundingClientRect();
    const size = box.getBoundingClientRect();
    const { left, top } = tooltipPosition({
      icon,
      box: { width: size.width, height: size.height },
      viewport: { width: doc.documentElement.clientWidth, height: doc.documentElement.clientHeight },
      kind: area.dataset.tooltipKind,
    });
    box.style.left = `${Math.round(left)}px`;
    box.style.top = `${Math.round(top)}px`;
  }

  function show(next) {
    if (area !== next) {
      hideNow();
      area = next;
    }
    box.textContent = area.dataset.tooltip ?? "";
    box.hidden = false;
    area.querySelector(".info-icon")?.setAttribute("aria-describedby", box.id);
    place();
  }

  function hideNow() {
    area?.querySelector(".info-icon")?.removeAttribute("aria-describedby");
    area = null;
    pointerInside = false;
    focusInside = false;
    box.hidden = true;
  }

  function update() {
    if (area && !pointerInside && !focusInside) hideNow();
  }

  function areaOf(node) {
    return node instanceof win.Element ? node.closest("[data-tooltip]") : null;
  }

  doc.addEventListener("pointerover", (event) => {
    const target = areaOf(event.target);
    if (!target) return;
    if (target !== area) focusInside = false;
    pointerInside = true;
    show(target);
  });
  doc.addEventListener("pointerout", (event) => {
    if (!area || areaOf(event.target) !== area) return;
    if (event.relatedTarget instanceof win.Node && area.contains(event.relatedTarget)) return;
    pointerInside = false;
    update();
  });
  doc.addEventListener("focusin", (event) => {
    const target = areaOf(event.target);
    if (!target) {
      if (area) {
        focusInside = false;
        update();
      }
      return;
    }
    if (target !== area) pointerInside = false;
    focusInside = true;
    show(target);
  });
  doc.addEventListener("focusout", (event) => {
    if (!area || areaOf(event.target) !== area) return;
    if (event.relatedTarget instanceof win.Node && area.contains(event.relatedTarget)) return;
    focusInside = false;
    update();
  });
  doc.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && area) hideNow();
  });
  win.addEventListener("resize", place);
  // Any region that scrolls moves the icon; capture sees scrolls of every element.
  doc.addEventListener("scroll", place, true);

  return { hide: hideNow, place };
}
