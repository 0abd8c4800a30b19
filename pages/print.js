// The print page: the picture fitted to the printable area of the chosen paper and orientation
// (10-mm margins), centred, with nothing printed over it; printed on a printer of the desktop, or
// saved as a PDF file. A picture dropped on the window is printed instead, on the paper chosen.
// The picture is made for the page alone (at most 3000 pixels a side) and never kept in the
// thumbnail cache, which holds the browser's thumbnails only.
import { acceptDrops, addRecent, setTitle } from "./shared.js";
import { shownMessage } from "./pure.js";

export function startPrint() {
  const P = window.Pelmora;
  P.showNamesWith(shownMessage);
  const base = P.baseUrl();
  const image = document.getElementById("image");
  const paperSelect = document.getElementById("paper");
  const file = P.fileFromAddress(location.href);
  // Sizes in millimetres.
  const STANDARD = [{ name: "A4", width: 210, height: 297 }, { name: "Letter", width: 216, height: 279 }];
  let papers = STANDARD.slice();

  function fillPapers(list) {
    papers = list.length ? list : STANDARD.slice();
    paperSelect.innerHTML = "";
    papers.forEach(function (paper, i) {
      const option = document.createElement("option");
      option.value = String(i);
      option.textContent = paper.name + " (" + paper.width + " × " + paper.height + " mm)";
      paperSelect.appendChild(option);
    });
    layout();
  }

  function chosen() {
    const paper = papers[Number(paperSelect.value) || 0] || STANDARD[0];
    const landscape = document.getElementById("orientation").value === "1";
    return { paper: paper, landscape: landscape };
  }

  // The picture's shown size in pixels, once known.
  let picture = null;

  // The picture fitted inside a box (millimetres), keeping its proportions.
  function fitted(boxWidth, boxHeight) {
    if (!picture) return { width: boxWidth, height: boxHeight };
    const s = Math.min(boxWidth / picture.width, boxHeight / picture.height);
    return { width: picture.width * s, height: picture.height * s };
  }

  // The preview and the printed page: the picture fitted to the paper's printable area (the
  // paper less its 10-mm margins), centred on it, and nothing else printed.
  function layout() {
    const c = chosen();
    const w = c.landscape ? c.paper.height : c.paper.width;
    const h = c.landscape ? c.paper.width : c.paper.height;
    // A hair less than the printable height, so rounding never spills onto a second page.
    const areaW = w - 20, areaH = h - 20 - 0.5;
    const fit = fitted(areaW, areaH);
    const mm = function (v) { return (Math.floor(v * 100) / 100) + "mm"; };
    document.getElementById("pageStyle").textContent =
      "@page { size: " + w + "mm " + h + "mm; margin: 10mm; }" +
      "@media print {" +
      " html, body { height: auto !important; overflow: visible !important; }" +
      " .stage { display: flex !important; align-items: center; justify-content: center;" +
      " width: " + mm(areaW) + "; height: " + mm(areaH) + "; overflow: hidden; }" +
      " .stage img { width: " + mm(fit.width) + " !important; height: " + mm(fit.height) + " !important;" +
      " max-width: none !important; max-height: none !important; margin: 0 !important; } }";
    // The preview: the sheet of paper scaled to the stage, the picture on its printable area.
    const stage = document.getElementById("stage");
    const scale = Math.min(stage.clientWidth / w, stage.clientHeight / h) * 0.95;
    stage.style.setProperty("--paper", w * scale + "px " + h * scale + "px");
    image.style.width = fit.width * scale + "px";
    image.style.height = fit.height * scale + "px";
    document.body.dataset.fitted = fit.width.toFixed(1) + "x" + fit.height.toFixed(1);
  }

  async function loadPrinters() {
    let printers = [];
    try {
      printers = await P.plugin("printer", "list", {});
    } catch (e) {
      printers = [];
    }
    const select = document.getElementById("printer");
    (Array.isArray(printers) ? printers : []).forEach(function (p) {
      const option = document.createElement("option");
      option.value = p.name;
      option.textContent = p.name + (p.default ? " (default)" : "");
      select.appendChild(option);
    });
  }

  async function loadPapers() {
    const printer = document.getElementById("printer").value;
    if (!printer) {
      fillPapers(STANDARD);
      return;
    }
    try {
      const list = await P.plugin("printer", "papers", { printer: printer });
      fillPapers((Array.isArray(list) ? list : []).filter(function (p) {
        return p && p.width > 0 && p.height > 0;
      }).map(function (p) { return { name: p.name, width: p.width, height: p.height }; }));
    } catch (e) {
      fillPapers(STANDARD);
    }
  }

  // The printer's answer: {result: true}, or {result: false, error: {code, message}}.
  function outcomeText(outcome) {
    if (outcome && outcome.result === true) return { ok: true, text: "Done." };
    const error = outcome && outcome.error;
    if (error && typeof error.message === "string" && error.message) return { ok: false, text: error.message };
    return { ok: false, text: JSON.stringify(outcome) };
  }

  async function print(pdfFile) {
    if (!picture) {
      P.setState("error", "There is no picture to print.");
      return;
    }
    const c = chosen();
    const internals = window.__zrk_internals__;
    if (!internals || !internals.makeCallback) {
      P.setState("error", "No bridge.");
      return;
    }
    P.setState("printing", pdfFile ? "Saving the PDF …" : "Printing …");
    const done = new Promise(function (resolve) {
      const handler = internals.makeCallback(resolve, true);
      const payload = {
        handler: handler,
        paperWidth: c.paper.width,
        paperHeight: c.paper.height,
        orientation: c.landscape ? 1 : 0,
        marginLeft: 10, marginTop: 10, marginRight: 10, marginBottom: 10,
        drawBackground: false,
      };
      const printer = document.getElementById("printer").value;
      if (pdfFile) payload.pdfFile = pdfFile;
      else if (printer) payload.printer = printer;
      P.plugin("printer", "print", payload).catch(function (e) {
        resolve({ result: false, error: { code: 1, message: String(e && e.message || e) } });
      });
    });
    const outcome = outcomeText(await done);
    P.setState(outcome.ok ? "printed" : "error", outcome.text);
  }

  document.getElementById("printer").onchange = loadPapers;
  paperSelect.onchange = layout;
  document.getElementById("orientation").onchange = layout;
  document.getElementById("print").onclick = function () { print(""); };
  document.getElementById("pdf").onclick = function () {
    const path = document.getElementById("pdfPath").value.trim();
    if (!path) P.setState("error", "Type the path of the PDF file.");
    else print(path);
  };
  window.addEventListener("resize", layout);
  // Escape cancels the window, as it cancels a desktop's print dialog: it closes as its close
  // button closes it, through its close handling. A box on the page, or a control that takes
  // Escape itself, has it first (an open list of a select keeps it from the page).
  document.addEventListener("keydown", function (e) {
    if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
    if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey || document.querySelector("dialog[open]")) return;
    e.preventDefault();
    const zrk = window.__zrk__;
    if (zrk && zrk.window && zrk.window.Window) zrk.window.Window.getCurrent().close().catch(function () {});
  });

  // Shows `path` as the picture to print; `turn` tells a later one from an earlier.
  let turn = 0;
  function show(path) {
    const mine = ++turn;
    picture = null;
    image.removeAttribute("src");
    document.body.dataset.file = path;
    setTitle(P.windowTitle("print", path));
    const damaged = function (failure) {
      P.fileExists(path).then(function (exists) {
        if (mine === turn) P.setState("error", P.unreadableText(path, exists, true, failure));
      });
    };
    P.setState("loading", "");
    P.imageInfo(base, path).then(function (info) {
      if (mine !== turn) return;
      const alpha = info.nchannels === 2 || info.nchannels === 4;
      const w = info.orientedWidth || info.width;
      const h = info.orientedHeight || info.height;
      const s = Math.min(1, 3000 / Math.max(w, h));
      picture = { width: w, height: h };
      layout();
      addRecent("recentFiles", path).catch(function () {});
      // Made for this page and not stored ("nocache"): the cache is for the browser's thumbnails.
      P.fetchPicture(P.thumbnailUrl(base, path, w * s, h * s, alpha) + "&nocache=").then(function (got) {
        if (mine !== turn) return URL.revokeObjectURL(got.src);
        // A file that ends early prints what it holds; the page says it is damaged.
        image.onload = function () { P.setState("loaded", got.warning ? P.partlyReadText(path) : ""); };
        image.onerror = damaged;
        P.showPicture(image, got.src);
      }, function (failure) { if (mine === turn) damaged(failure); });
    }, function (e) {
      P.fileExists(path).then(function (exists) {
        if (mine === turn) P.setState("error", P.unreadableText(path, exists, P.headerRefused(e), e));
      });
    });
  }

  // The first dropped file that is not a folder is printed instead.
  async function dropped(paths) {
    for (const path of paths) {
      if ((await P.pathKind(path)) === "file") {
        history.replaceState(null, "", "print.w?file=" + P.encodePath(path));
        show(path);
        return;
      }
    }
    document.getElementById("status").textContent = "Only a picture can be printed: drop a picture file here.";
  }

  fillPapers(STANDARD);
  loadPrinters();
  acceptDrops(dropped);
  if (!file) P.setState("error", "No file was given.");
  else show(file);
}
