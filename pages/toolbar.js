// The pages' tool bars keep one row at any width: when their buttons do not fit, the labels go
// first (the icons stay; each tooltip names the action and its key), then the buttons from the
// bar's end go into a menu behind a button of its own ("More tools"). A button marked `data-keep`
// always stays in the bar. The status line's whole text is its tooltip, for what it cuts short.
import { popup, tipText } from "./shared.js";

function overflowing(bar) {
  return bar.scrollWidth > bar.clientWidth + 0.5;
}

// The bar's buttons that may go into the menu, last first.
function movable(bar, more) {
  return Array.from(bar.querySelectorAll("button"))
    .filter(function (b) { return b !== more && !b.hasAttribute("data-keep") && !b.hidden; })
    .reverse();
}

// What a button does, for its row in the menu: its tooltip (the action and its key), else its text.
function menuText(button) {
  const label = button.querySelector(".label");
  return (tipText(button) || (label ? label.textContent : button.textContent) || "").trim();
}

// Lays out one bar: everything, else icons alone, else as many icons as fit and the rest in the menu.
// The width it was laid out for is kept on the bar (`data-laid-out`).
function fit(bar, more) {
  layOut(bar, more);
  bar.dataset.laidOut = String(bar.clientWidth);
}

function layOut(bar, more) {
  for (const b of bar.querySelectorAll(".overflowed")) b.classList.remove("overflowed");
  more.classList.add("overflowed");
  bar.classList.remove("compact");
  if (!overflowing(bar)) return;
  bar.classList.add("compact");
  if (!overflowing(bar)) return;
  more.classList.remove("overflowed");
  for (const b of movable(bar, more)) {
    b.classList.add("overflowed");
    if (!overflowing(bar)) break;
  }
  const empty = function (g) { return !g.querySelector("button:not(.overflowed):not([hidden])"); };
  for (const g of bar.querySelectorAll(".group")) g.classList.toggle("overflowed", empty(g));
}

function setUpBar(bar) {
  const more = document.createElement("button");
  more.type = "button";
  more.className = "overflow-tools overflowed";
  more.setAttribute("aria-label", "More tools");
  more.setAttribute("data-keep", "");
  more.innerHTML = '<span class="icon i-overflow"></span>';
  // Before the buttons that always stay (the viewer's own menu), else at the end.
  const kept = bar.querySelector("button[data-keep]");
  bar.insertBefore(more, kept && kept.parentElement === bar ? kept : null);
  more.addEventListener("click", async function () {
    const hidden = Array.from(bar.querySelectorAll("button.overflowed"))
      .filter(function (b) { return !b.hidden && !b.closest("[hidden]"); });
    if (!hidden.length) return;
    const r = more.getBoundingClientRect();
    const chosen = await popup(hidden.map(function (b, i) {
      return { id: "t" + i, text: menuText(b), enabled: !b.disabled };
    }), { x: r.left, y: r.bottom });
    const button = chosen.startsWith("t") ? hidden[Number(chosen.slice(1))] : null;
    if (button && !button.disabled) button.click();
  });

  let queued = false;
  const again = function () {
    if (queued) return;
    queued = true;
    requestAnimationFrame(function () {
      queued = false;
      fit(bar, more);
    });
  };
  fit(bar, more);
  if (typeof ResizeObserver === "function") new ResizeObserver(again).observe(bar);
  // A button the page shows or hides, a text that grows (the walk's "3 / 20"): laid out again. The
  // bar's own changes (its classes, its menu button) are not watched.
  new MutationObserver(function (records) {
    if (records.some(function (r) { return r.target !== more; })) again();
  }).observe(bar, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["hidden"] });
}

function followStatus(status) {
  const copy = function () { status.dataset.tip = status.textContent; };
  copy();
  new MutationObserver(copy).observe(status, { childList: true, characterData: true, subtree: true });
}

for (const bar of document.querySelectorAll(".tools")) setUpBar(bar);
const status = document.getElementById("status");
if (status) followStatus(status);
