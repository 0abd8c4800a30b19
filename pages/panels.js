// The viewer's panels: the picture's properties beside it, and the text found in it drawn over
// it where it stands.
import { propertyRows, attributeRows, shownName, visibleName } from "./pure.js";
import { P, copyText } from "./shared.js";
import { wordRanges, wordAt, selectionBetween } from "./text-select.js";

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
    row(list, "Name", visibleName(P.fileName(current.path)));
    for (const [label, text] of propertyRows(current.info, bytes)) row(list, label, text);
    row(list, "Folder", visibleName(P.folderOf(current.path)));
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
  let drag = null;  // a drag selecting words: { lines, anchor, x, y, moved }

  function clearText() {
    ocrTurn += 1;
    drag = null;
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

  // A drag over the lines selects the words it passes over, line by line in the order they were
  // found, as in a text document (text-select.js). The browser's own selection would follow the
  // lines' boxes as they lie on the screen and pick lines the drag never crossed.
  function layout() {
    return Array.from(overlay.children).map(function (el) {
      const text = el.firstChild;
      const box = el.getBoundingClientRect();
      const words = wordRanges(el.textContent).map(function (w) {
        const range = document.createRange();
        range.setStart(text, w.start);
        range.setEnd(text, w.end);
        const r = range.getBoundingClientRect();
        return { start: w.start, end: w.end, left: r.left, right: r.right };
      });
      return { top: box.top, bottom: box.bottom, left: box.left, right: box.right, words: words };
    });
  }

  function selectWords(lines, a, b) {
    const s = selectionBetween(lines, a, b);
    const els = overlay.children;
    window.getSelection().setBaseAndExtent(els[s.start.line].firstChild, s.start.offset,
      els[s.end.line].firstChild, s.end.offset);
  }

  overlay.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target.closest(".ocr-line")) return;
    e.preventDefault();
    const lines = layout();
    const at = wordAt(lines, e.clientX, e.clientY);
    if (!at) return;
    drag = null;
    if (e.detail === 2) return selectWords(lines, at, at);
    if (e.detail >= 3) {
      return selectWords(lines, { line: at.line, word: 0 },
        { line: at.line, word: lines[at.line].words.length - 1 });
    }
    window.getSelection().removeAllRanges();
    drag = { lines: lines, anchor: at, x: e.clientX, y: e.clientY, moved: false };
  });
  document.addEventListener("mousemove", function (e) {
    if (!drag) return;
    if ((e.buttons & 1) === 0) {
      drag = null;
      return;
    }
    // A press that does not move is a click: it leaves nothing selected.
    if (!drag.moved && Math.abs(e.clientX - drag.x) + Math.abs(e.clientY - drag.y) < 3) return;
    drag.moved = true;
    e.preventDefault();
    selectWords(drag.lines, drag.anchor, wordAt(drag.lines, e.clientX, e.clientY));
  });
  document.addEventListener("mouseup", function () { drag = null; });

  // What is copied of the text selected: a line to a line, as "Copy all text" copies it (the
  // browser's own copy runs the lines, laid over the picture one by one, into one).
  function offsetIn(el, node, offset) {
    if (node === el) return offset > 0 ? el.textContent.length : 0;
    return node.nodeType === Node.TEXT_NODE ? offset : 0;
  }
  document.addEventListener("copy", function (e) {
    const selection = window.getSelection();
    if (overlay.hidden || !selection.rangeCount || !e.clipboardData) return;
    const range = selection.getRangeAt(0);
    if (!overlay.contains(range.commonAncestorContainer)) return;
    const parts = [];
    for (const el of overlay.children) {
      if (!range.intersectsNode(el)) continue;
      const from = el.contains(range.startContainer) ? offsetIn(el, range.startContainer, range.startOffset) : 0;
      const to = el.contains(range.endContainer) ? offsetIn(el, range.endContainer, range.endOffset) : el.textContent.length;
      if (to > from) parts.push(el.textContent.slice(from, to));
    }
    if (!parts.length) return;
    e.clipboardData.setData("text/plain", parts.join("\n"));
    e.preventDefault();
  });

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
