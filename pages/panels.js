// The viewer's panels: the picture's properties beside it, and the text found in it drawn over
// it where it stands.
import { propertyRows, attributeRows, shownName } from "./pure.js";
import { P, copyText } from "./shared.js";

function row(table, label, text) {
  const tr = document.createElement("tr");
  const th = document.createElement("th");
  const td = document.createElement("td");
  th.textContent = label;
  td.textContent = shownName(text);
  tr.appendChild(th);
  tr.appendChild(td);
  table.appendChild(tr);
}

// The panels of `viewer` (setUpViewer's): finds their elements and wires their buttons. Gives
// what the keys and the menu do with them.
export function setUpPanels(viewer) {
  const panel = document.getElementById("properties");
  const overlay = document.getElementById("ocr");

  // ---- Properties ---------------------------------------------------------------------------------

  async function fillProperties() {
    const current = viewer.current;
    const list = panel.querySelector("table");
    list.textContent = "";
    const more = panel.querySelector(".all");
    more.textContent = "";
    if (!current || !current.info) {
      row(list, "", "No picture.");
      return;
    }
    let bytes;
    try {
      const s = await P.plugin("fs", "stat", { path: current.path });
      bytes = s && typeof s.size === "number" ? s.size : undefined;
    } catch (e) {
      bytes = undefined;
    }
    if (viewer.current !== current) return;
    row(list, "Name", P.fileName(current.path));
    for (const [label, text] of propertyRows(current.info, bytes)) row(list, label, text);
    row(list, "Folder", P.folderOf(current.path));
    for (const [label, text] of attributeRows(current.info)) row(more, label, text);
    panel.dataset.file = current.path;
  }

  function toggleProperties(force) {
    const open = force === undefined ? panel.hidden : force;
    panel.hidden = !open;
    document.body.classList.toggle("with-panel", open);
    viewer.stage.place();
    if (open) fillProperties();
  }

  // ---- Text in the picture ------------------------------------------------------------------------

  let ocrTurn = 0;
  let ocrLines = [];

  function clearText() {
    ocrTurn += 1;
    ocrLines = [];
    overlay.textContent = "";
    overlay.hidden = true;
    document.getElementById("copyText").hidden = true;
    document.body.dataset.ocr = "";
  }

  // The width of each line's text at a font size of 100 px, measured once: the text is then
  // stretched to its line's box at any zoom, so a selection covers the words it selects in the
  // picture, from the first to the last.
  const REFERENCE = 100;
  function measureLines() {
    const lines = Array.from(overlay.children);
    for (const el of lines) {
      el.style.width = "auto";
      el.style.transform = "none";
      el.style.fontSize = REFERENCE + "px";
    }
    for (const el of lines) el.dataset.natural = String(el.getBoundingClientRect().width || 0);
  }

  // Places the lines found over the picture as it is shown now.
  function placeLines() {
    const current = viewer.current;
    if (!current || !current.info || overlay.hidden) return;
    const image = document.getElementById("image");
    const w = current.info.orientedWidth || current.info.width;
    const k = image.getBoundingClientRect().width / w;
    overlay.style.transform = image.style.transform;
    overlay.style.width = image.style.width;
    overlay.style.height = image.style.height;
    for (const el of overlay.children) {
      const b = JSON.parse(el.dataset.bounds);
      const boxWidth = Math.max(4, b.width * k);
      const height = Math.max(4, b.height * k);
      const size = Math.max(6, height * 0.8);
      // The text's own width at this size, and the stretch that makes it the box's.
      const natural = (Number(el.dataset.natural) || 0) * size / REFERENCE;
      el.style.left = b.x * k + "px";
      el.style.top = b.y * k + "px";
      el.style.height = height + "px";
      el.style.lineHeight = height + "px";
      el.style.fontSize = size + "px";
      el.style.transformOrigin = "0 0";
      if (natural > 0) {
        el.style.width = natural + "px";
        el.style.transform = "scaleX(" + boxWidth / natural + ")";
      } else {
        el.style.width = boxWidth + "px";
        el.style.transform = "none";
      }
    }
  }

  async function recognize() {
    const current = viewer.current;
    if (!current || !current.info) return;
    if (!overlay.hidden) {
      clearText();
      return;
    }
    const turn = ++ocrTurn;
    P.setState("recognizing", "Looking for text…");
    let lines;
    try {
      const supported = await P.plugin("ocr", "is_supported", {});
      if (supported === false) {
        P.setState("loaded",
          "Text cannot be recognised: no language data is installed (tesseract-ocr-eng, for one).");
        document.body.dataset.ocr = "none";
        return;
      }
      lines = await P.plugin("ocr", "recognize_text", { path: current.path });
    } catch (e) {
      if (turn !== ocrTurn) return;
      const text = String(e && e.message || e);
      P.setState("loaded", /engine|language/i.test(text) ?
        "Text cannot be recognised: no language data is installed (tesseract-ocr-eng, for one)." :
        "Text could not be recognised: " + text);
      document.body.dataset.ocr = "none";
      return;
    }
    if (turn !== ocrTurn || viewer.current !== current) return;
    ocrLines = (Array.isArray(lines) ? lines : []).filter(function (l) {
      return l && typeof l.text === "string" && l.text.trim();
    });
    if (!ocrLines.length) {
      P.setState("loaded", "No text was found in the picture.");
      document.body.dataset.ocr = "empty";
      return;
    }
    // The lines are found in the picture turned as its orientation says, as it is shown.
    overlay.textContent = "";
    for (const line of ocrLines) {
      const el = document.createElement("div");
      el.className = "ocr-line";
      el.style.whiteSpace = "pre";  // one line, measured whole
      el.textContent = line.text;
      el.dataset.bounds = JSON.stringify(line.bounds || { x: 0, y: 0, width: 0, height: 0 });
      overlay.appendChild(el);
    }
    overlay.hidden = false;
    document.getElementById("copyText").hidden = false;
    measureLines();
    placeLines();
    P.setState("loaded", ocrLines.length + (ocrLines.length === 1 ? " line" : " lines") +
      " of text found: select and copy, or Copy all text.");
    document.body.dataset.ocr = ocrLines.map(function (l) { return l.text; }).join("\n");
  }

  function copyAllText() {
    if (!ocrLines.length) return;
    copyText(ocrLines.map(function (l) { return l.text; }).join("\n"));
    P.setState("loaded", "The text was copied.");
  }

  // ---- Set-up -----------------------------------------------------------------------------------

  document.getElementById("info").onclick = function () { toggleProperties(); };
  document.getElementById("text").onclick = function () { recognize(); };
  document.getElementById("copyText").onclick = copyAllText;
  panel.querySelector(".close").onclick = function () { toggleProperties(false); };
  viewer.onShown(function () {
    clearText();
    if (!panel.hidden) fillProperties();
  });
  // The overlay follows the picture as it is zoomed and moved.
  new MutationObserver(placeLines).observe(document.getElementById("image"),
    { attributes: true, attributeFilter: ["style"] });
  return { toggleProperties: toggleProperties, recognize: recognize, copyAllText: copyAllText };
}
