<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelmora - Editor</title>
<link rel="stylesheet" href="pelmora.css">
<style>
  dialog { border: 1px solid #888; border-radius: 6px; padding: 14px 18px; }
  dialog .buttons { margin-top: 12px; text-align: right; }
  dialog input[type=number] { width: 6em; }
  dialog .quality { vertical-align: middle; width: 14em; }
</style>
</head>
<body data-state="loading">
<div class="tools">
  <button id="rotateLeft">Rotate left</button>
  <button id="rotateRight">Rotate right</button>
  <button id="flipHorizontal">Flip ↔</button>
  <button id="flipVertical">Flip ↕</button>
  <button id="resize">Resize…</button>
  <button id="undo" title="Undo (Ctrl+Z)" disabled>Undo</button>
  <button id="redo" title="Redo (Ctrl+Y)" disabled>Redo</button>
  <button id="save" title="Save (Ctrl+S)" disabled>Save</button>
  <button id="saveAs" title="Save as (Ctrl+Shift+S)">Save as…</button>
  <button id="cancel" hidden>Cancel</button>
</div>
<div class="stage" id="stage"><img id="image" alt=""></div>
<p id="status"></p>
<dialog id="resizeDialog">
  <form method="dialog">
    <p>Fit the picture within</p>
    <label>Width <input type="number" id="resizeWidth" min="1" required></label>
    <label>Height <input type="number" id="resizeHeight" min="1" required></label> pixels
    <p><small>The picture keeps its proportions and is never made larger.</small></p>
    <div class="buttons"><button value="cancel" id="resizeCancel" formnovalidate>Cancel</button>
      <button value="ok" id="resizeOk">Resize</button></div>
  </form>
</dialog>
<dialog id="optionsDialog">
  <form method="dialog">
    <p id="optionsTitle"></p>
    <div id="optionsForm"></div>
    <div class="buttons"><button value="cancel" id="optionsCancel">Cancel</button>
      <button value="ok" id="optionsOk">Save</button></div>
  </form>
</dialog>
<script src="pelmora.js"></script>
<script type="module">
  // Rotates, flips and resizes an image, with undo and redo: previewed at once, written by Save
  // (turns alone on a JPEG: its orientation tag only) or Save as (the desktop's save chooser, the
  // chosen name's format with its options; a conversion that can be cancelled). After Save as the
  // editor goes on with the file it wrote.
  import * as F from "./formats.js";
  import { createEditList, editedSize } from "./edit-list.js";

  const P = window.Pelmora;
  const base = P.baseUrl();
  const stage = document.getElementById("stage");
  const image = document.getElementById("image");
  const $ = function (id) { return document.getElementById(id); };
  let file = P.fileFromAddress(location.href);
  let info = null;
  const edits = createEditList(P);
  let stamp = 0;
  let busy = false;
  let jobId = null;

  function isJpeg(format) {
    return format === "jpeg" || format === "jpg";
  }

  function shownSize() {
    return { width: info.orientedWidth || info.width, height: info.orientedHeight || info.height };
  }

  function resultSize() {
    const s = shownSize();
    return editedSize(s.width, s.height, edits.net(), P.swapsSides, F.fitSize);
  }

  // Whether the edits in force make the picture smaller (a fit box it does not fit).
  function shrunk() {
    const net = edits.net();
    if (!net.box) return false;
    const s = shownSize();
    const turned = P.swapsSides(net.orientation) ? { width: s.height, height: s.width } : s;
    const r = resultSize();
    return r.width !== turned.width || r.height !== turned.height;
  }

  // Unsaved: the edits in force turn or shrink the picture.
  function unsaved() {
    return !!info && (edits.net().orientation !== 1 || shrunk());
  }

  function showTitle() {
    if (!file) return;
    const title = P.fileName(file) + (unsaved() ? "*" : "") + " - Pelmora";
    if (document.title === title) return;
    document.title = title;
    const zrk = window.__zrk__;
    const current = zrk && zrk.window && zrk.window.Window ? zrk.window.Window.getCurrent() : null;
    if (current && typeof current.setTitle === "function") current.setTitle(title).catch(function () {});
  }

  function showButtons() {
    $("save").disabled = busy || !unsaved();
    $("undo").disabled = busy || !edits.canUndo();
    $("redo").disabled = busy || !edits.canRedo();
    for (const id of ["rotateLeft", "rotateRight", "flipHorizontal", "flipVertical", "resize", "saveAs"]) {
      $(id).disabled = busy || !info;
    }
  }

  function preview() {
    const net = edits.net();
    const dpr = window.devicePixelRatio || 1;
    const s = shownSize();
    const result = resultSize();
    const turnedW = P.swapsSides(net.orientation) ? s.height : s.width;
    const k = Math.min(1, (stage.clientWidth * dpr) / result.width, (stage.clientHeight * dpr) / result.height) *
      (result.width / turnedW);
    // The element keeps the unturned size; the transform turns it into the shown box.
    image.style.width = (s.width * k) / dpr + "px";
    image.style.height = (s.height * k) / dpr + "px";
    image.style.transform = P.cssMatrix(net.orientation);
    document.body.dataset.edit = String(net.orientation);
    document.body.dataset.size = result.width + "x" + result.height;
    showButtons();
    showTitle();
  }

  function editedState() {
    if (!unsaved()) return P.setState("loaded", "");
    const r = resultSize();
    P.setState("edited", "Not saved." + (shrunk() ? " " + r.width + " × " + r.height + " pixels." : ""));
  }

  // Reads the file afresh; once its image is shown the page's state becomes `doneState`.
  async function load(doneState, doneText) {
    if (!file) {
      P.setState("error", "No file was given.");
      return;
    }
    try {
      info = await P.imageInfo(base, file);
    } catch (e) {
      P.setState("error", P.unreadableText(file, await P.fileExists(file), P.headerRefused(e)));
      return;
    }
    edits.clear();
    const dpr = window.devicePixelRatio || 1;
    const { width: w, height: h } = shownSize();
    const s = Math.min(1, (Math.max(stage.clientWidth, stage.clientHeight) * dpr) / Math.min(w, h));
    const alpha = info.nchannels === 2 || info.nchannels === 4;
    const damaged = function () {
      P.fileExists(file).then(function (exists) { P.setState("error", P.unreadableText(file, exists, true)); });
    };
    stamp += 1;
    const turn = stamp;
    preview();
    let picture;
    try {
      picture = await P.fetchPicture(P.thumbnailUrl(base, file, w * s, h * s, alpha, Date.now() + "-" + stamp));
    } catch (e) {
      if (turn === stamp) damaged();
      return;
    }
    if (turn !== stamp) {
      URL.revokeObjectURL(picture.src);  // read again meanwhile
      return;
    }
    image.onload = function () {
      document.body.dataset.orientation = String(info.orientation || 1);
      // An edit made since the picture was asked for is not saved, whatever was before it.
      if (unsaved()) return editedState();
      // A file that ends early shows what it holds, and says it is damaged.
      P.setState(doneState || "loaded", doneText || (picture.warning ? P.partlyReadText(file) : ""));
    };
    image.onerror = damaged;
    P.showPicture(image, picture.src);
  }

  function setBusy(on, text) {
    busy = on;
    if (info) preview();
    else showButtons();
    if (on) P.setState("saving", text || "");
  }

  async function removeQuietly(path) {
    try { await P.plugin("fs", "remove", { path: path, options: { permanent: true } }); } catch (e) { /* gone */ }
  }

  // A conversion that Cancel can stop.
  async function convert(src, dst, config) {
    jobId = "editor-" + Date.now() + "-" + Math.random().toString(36).slice(2);
    $("cancel").hidden = false;
    try {
      await P.imagePost(base, { action: "convert", src: src, dst: dst, cancelable: true, jid: jobId, config: config });
    } finally {
      $("cancel").hidden = true;
      jobId = null;
    }
  }

  // Writes the picture with the edits in force into `dest`, in `format` with its option values.
  // Turns alone into the file itself stay a turn (a JPEG's orientation tag, not re-encoded);
  // everything else is one conversion with the options, of the turned picture where it is turned.
  async function writeEdited(dest, format, values, onlyTurns) {
    const net = edits.net();
    if (onlyTurns) {
      if (net.orientation === 1) return;
      if (isJpeg(info.format)) {
        await P.imagePost(base, { action: "modify_orientation", source: file,
          orientation: P.composeOrientation(info.orientation || 1, net.orientation) });
      } else {
        await P.imagePost(base, { action: "transform", source: file, dest: file,
          transform: P.transformNumber(net.orientation) });
      }
      return;
    }
    const box = net.box ? { width: net.box.width, height: net.box.height } : null;
    if (net.orientation === 1) {
      await convert(file, dest, F.conversionConfig(format, values, box, true));
      return;
    }
    // Turned first into a lossless file beside the target, so the target is encoded once.
    const turned = P.joinPath(P.folderOf(dest), ".pelmora-turned-" + Date.now() + ".tif");
    try {
      await P.imagePost(base, { action: "transform", source: file, dest: turned,
        transform: P.transformNumber(net.orientation) });
      await convert(turned, dest, F.conversionConfig(format, values, box, false));
    } finally {
      await removeQuietly(turned);
    }
  }

  // The format of the file itself, for a save that re-encodes it.
  async function ownFormat() {
    const formats = await F.writableFormats(base);
    return F.formatOfPath(formats, file) || { format: info.format, label: info.format, extensions: [] };
  }

  async function save() {
    if (busy || !info || !unsaved()) return;
    setBusy(true, "Saving …");
    try {
      const onlyTurns = !shrunk();
      const format = onlyTurns ? null : await ownFormat();
      const values = format ? await F.rememberedOptions(P.plugin, format.format) : {};
      await writeEdited(file, format && format.format, values, onlyTurns);
      // The image reloads under a fresh query value, so no cached copy shows the old picture.
      // The edit buttons wait for it: an edit made meanwhile would be dropped with the old ones.
      await load("saved", "Saved.");
      setBusy(false);
    } catch (e) {
      setBusy(false);
      P.setState("error", saveAsFailure(file, String(e && e.message || e)));
    }
  }

  async function realPath(path) {
    try {
      const answer = await P.plugin("fs", "realpath", { path: path });
      // A failed command answers with its error text.
      return typeof answer === "string" && answer.startsWith("/") ? answer : path;
    } catch (e) {
      return path;
    }
  }

  // A failed save in the user's words; the library's own text stays in the log of the program.
  function saveAsFailure(dest, text) {
    const ext = F.extensionOf(dest);
    if (/cannot write files of type|no writer|unsupported|could not find a format|no file type/i.test(text)) {
      return "Pelmora cannot save pictures as " + (ext ? "." + ext : "files without a type") +
        ". Choose a name ending in .jpg, .png, .webp, .tif or .bmp.";
    }
    if (/cancel/i.test(text)) return "Save as was cancelled; nothing was written.";
    if (/premature end|ends early/i.test(text)) {
      return P.fileName(file) + " is damaged (it ends early), so it cannot be saved as another file.";
    }
    if (/denied|permission|read-only/i.test(text)) return "Pelmora may not write " + dest + ".";
    if (/no such file|not exist|ENOENT/i.test(text)) return "The folder " + P.folderOf(dest) + " does not exist.";
    return "Could not save as " + P.fileName(dest) + ": " + text;
  }

  // The desktop's save chooser: the chosen path, or null when it was closed.
  function chooseSavePath(formats) {
    const internals = window.__zrk_internals__;
    if (!internals || !internals.makeCallback) return Promise.reject(new Error("No bridge."));
    const own = F.formatOfPath(formats, file);
    const ext = own ? F.extensionOf(file) : "png";
    const name = P.fileName(file);
    const stem = name.lastIndexOf(".") > 0 ? name.slice(0, name.lastIndexOf(".")) : name;
    return new Promise(function (resolve, reject) {
      const handler = internals.makeCallback(resolve, true);
      P.plugin("dialog", "save_file", {
        handler: handler, action: "save", title: "Save as", defaultPath: P.folderOf(file),
        suggestFileName: stem + "." + ext, defext: ext, filters: F.chooserFilters(formats),
      }).catch(reject);
    }).then(function (answer) {
      if (answer && answer.error) throw new Error("The save chooser could not be shown: " + answer.error);
      const path = answer && (Array.isArray(answer.path) ? answer.path[0] : answer.path);
      return typeof path === "string" && path ? path : null;
    });
  }

  // The format's options, asked with the last ones chosen; null when the person cancelled.
  function askOptions(format, values) {
    const dialog = $("optionsDialog");
    $("optionsTitle").textContent = "Save as " + format.label;
    const read = F.optionsForm($("optionsForm"), format.format, values);
    P.setState("options", "");
    return new Promise(function (resolve) {
      dialog.onclose = function () { resolve(dialog.returnValue === "ok" ? read() : null); };
      dialog.returnValue = "";
      dialog.showModal();
    });
  }

  function restState(text) {
    if (unsaved()) editedState();
    else P.setState("loaded", text || "");
    if (text) $("status").textContent = text;
  }

  async function saveAs() {
    if (busy || !info) return;
    let formats, dest;
    try {
      P.setState("choosing", "");
      formats = await F.writableFormats(base);
      dest = await chooseSavePath(formats);
    } catch (e) {
      P.setState("error", String(e && e.message || e));
      return;
    }
    if (!dest) return restState("");
    const format = F.formatOfPath(formats, dest);
    if (!format) {
      P.setState("error", saveAsFailure(dest, "no writer"));
      return;
    }
    const exists = await P.fileExists(dest);
    if (exists && (await realPath(dest)) === (await realPath(file))) {
      // The file itself: only the edits are written, as Save does; nothing to do without any.
      if (unsaved()) await save();
      else P.setState("saved", "Nothing changed: " + P.fileName(file) + " is kept as it is.");
      return;
    }
    // The chooser has asked before an existing file is replaced.
    let values = {};
    if (F.FORMAT_OPTIONS[format.format]) {
      values = await askOptions(format, await F.rememberedOptions(P.plugin, format.format));
      if (!values) return restState("Not saved.");
      await F.rememberOptions(P.plugin, format.format, values);
    }
    setBusy(true, "Saving …");
    try {
      await writeEdited(dest, format.format, values, false);
      // The editor goes on with the file it wrote.
      file = dest;
      history.replaceState(null, "", "editor.w?file=" + P.encodePath(dest));
      await load("saved", "Saved as " + dest + ".");
      setBusy(false);
    } catch (e) {
      setBusy(false);
      P.setState("error", saveAsFailure(dest, String(e && e.message || e)));
    }
  }

  function edit(entry) {
    if (!info || busy) return;
    edits.push(entry);
    preview();
    editedState();
  }

  function undoRedo(redo) {
    if (!info || busy) return;
    if (!(redo ? edits.redo() : edits.undo())) return;
    preview();
    editedState();
  }

  function askResize() {
    if (!info || busy) return;
    const dialog = $("resizeDialog");
    const r = resultSize();
    $("resizeWidth").value = String(r.width);
    $("resizeHeight").value = String(r.height);
    dialog.onclose = function () {
      if (dialog.returnValue !== "ok") return restState("");
      const w = Math.round(Number($("resizeWidth").value));
      const h = Math.round(Number($("resizeHeight").value));
      if (!(w >= 1 && h >= 1)) return restState("");
      edit({ kind: "resize", width: w, height: h });
    };
    dialog.returnValue = "";
    P.setState("resizing", "");
    dialog.showModal();
  }

  for (const name of Object.keys(P.EDITS)) {
    $(name).onclick = function () { edit({ kind: "turn", name: name }); };
  }
  $("resize").onclick = askResize;
  $("undo").onclick = function () { undoRedo(false); };
  $("redo").onclick = function () { undoRedo(true); };
  $("save").onclick = save;
  $("saveAs").onclick = saveAs;
  $("cancel").onclick = function () {
    if (jobId) P.imagePost(base, { action: "cancel", jid: jobId }).catch(function () {});
  };
  document.addEventListener("keydown", function (e) {
    if (!e.ctrlKey || e.altKey || e.metaKey) return;
    if (document.querySelector("dialog[open]")) return;
    const key = String(e.key || "").toLowerCase();
    const action = key === "z" ? (e.shiftKey ? "redo" : "undo") : key === "y" && !e.shiftKey ? "redo"
      : key === "s" ? (e.shiftKey ? "saveAs" : "save") : "";
    if (!action) return;
    e.preventDefault();
    if (action === "undo" || action === "redo") undoRedo(action === "redo");
    else if (action === "save") save();
    else saveAs();
  });
  // Closing with unsaved edits asks first, whichever way the close came (the title bar's
  // button, Ctrl+W, Alt+F4, the desktop).
  const zrk = window.__zrk__;
  if (zrk && zrk.window && zrk.window.Window) {
    zrk.window.Window.getCurrent().onWillClose(function (event) {
      if (!unsaved() && !busy) return;
      const what = busy ? "A save is still running." : "The changes to " + P.fileName(file) + " are not saved.";
      if (!P.ask(what + " Close without saving?", "Close", "Keep editing")) event.preventDefault();
    });
  }
  window.addEventListener("resize", function () { if (info) preview(); });
  load();
</script>
</body>
</html>
