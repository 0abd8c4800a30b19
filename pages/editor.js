// The editor's page: rotates, flips and resizes an image, with undo and redo, previewed at once;
// Save (turns alone on a JPEG: its orientation tag only) and Save as (the desktop's save chooser,
// the chosen name's format with its options; a conversion that can be cancelled). After Save as
// the editor goes on with the file it wrote. A file another program wrote since the editor read
// it is replaced only when the person says so. Open…, a picture dropped on the window and the
// folder in a browser window, as in the viewer. What is unsaved and how it is written is the
// document's (editor-save.js); this module shows it and asks the person.
import * as F from "./formats.js";
import { createActionQueue, createEditorDocument, editorKeys } from "./editor-save.js";
import { shownMessage } from "./pure.js";
import { acceptDrops, addRecent, chooseFile, isTyping, openWindow } from "./shared.js";

export function startEditor() {
  const P = window.Pelmora;
  P.showNamesWith(shownMessage);
  const base = P.baseUrl();
  const $ = function (id) { return document.getElementById(id); };
  const stage = $("stage");
  const image = $("image");
  const doc = createEditorDocument(P, {
    base: base,
    file: P.fileFromAddress(location.href),
    jobChanged: function (running) { $("cancel").hidden = !running; },
  });
  const edits = doc.edits;
  let stamp = 0;
  let busy = false;
  let counted = false;  // the file is among the recent ones
  // What reads or changes the document runs in turn, by key, button or drop alike: a key pressed
  // while a save runs acts once it has ended, in the order pressed.
  const queue = createActionQueue();
  const report = function (e) { console.error(e); };
  function inTurn(action) {
    queue.run(action).catch(report);
  }

  function showTitle() {
    if (!doc.file) return;
    const title = P.windowTitle("edit", doc.file, doc.unsaved());
    if (document.title === title) return;
    document.title = title;
    const zrk = window.__zrk__;
    const current = zrk && zrk.window && zrk.window.Window ? zrk.window.Window.getCurrent() : null;
    if (current && typeof current.setTitle === "function") current.setTitle(title).catch(function () {});
  }

  function showButtons() {
    $("save").disabled = busy || !doc.unsaved();
    $("undo").disabled = busy || !edits.canUndo();
    $("redo").disabled = busy || !edits.canRedo();
    for (const id of ["rotateLeft", "rotateRight", "flipHorizontal", "flipVertical", "resize", "saveAs"]) {
      $(id).disabled = busy || !doc.info;
    }
    $("open").disabled = busy;
    $("folder").disabled = busy || !doc.file;
  }

  function preview() {
    const net = edits.net();
    const dpr = window.devicePixelRatio || 1;
    const s = doc.shownSize();
    const result = doc.resultSize();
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
    if (!doc.unsaved()) return P.setState("loaded", "");
    const r = doc.resultSize();
    P.setState("edited", "Not saved." + (doc.shrunk() ? " " + r.width + " × " + r.height + " pixels." : ""));
  }

  // Reads the file afresh; once its image is shown the page's state becomes `doneState`.
  async function load(doneState, doneText) {
    if (!doc.file) {
      P.setState("error", "No file was given.");
      return;
    }
    showTitle();
    try {
      await doc.read();
    } catch (e) {
      // Nothing to edit: the edit buttons are off, and look it.
      showButtons();
      P.setState("error", P.unreadableText(doc.file, await P.fileExists(doc.file), P.headerRefused(e), e));
      return;
    }
    if (!counted) {
      counted = true;
      addRecent("recentFiles", doc.file).catch(function () {});
    }
    const info = doc.info;
    const dpr = window.devicePixelRatio || 1;
    const { width: w, height: h } = doc.shownSize();
    const s = Math.min(1, (Math.max(stage.clientWidth, stage.clientHeight) * dpr) / Math.min(w, h));
    const alpha = info.nchannels === 2 || info.nchannels === 4;
    const damaged = function (failure) {
      P.fileExists(doc.file).then(function (exists) { P.setState("error", P.unreadableText(doc.file, exists, true, failure)); });
    };
    stamp += 1;
    const turn = stamp;
    preview();
    let picture;
    try {
      picture = await P.fetchPicture(P.thumbnailUrl(base, doc.file, w * s, h * s, alpha, Date.now() + "-" + stamp));
    } catch (e) {
      if (turn === stamp) damaged(e);
      return;
    }
    if (turn !== stamp) {
      URL.revokeObjectURL(picture.src);  // read again meanwhile
      return;
    }
    image.onload = function () {
      document.body.dataset.orientation = String(doc.info.orientation || 1);
      // An edit made since the picture was asked for is not saved, whatever was before it.
      if (doc.unsaved()) return editedState();
      // A file that ends early shows what it holds, and says it is damaged.
      P.setState(doneState || "loaded", doneText || (picture.warning ? P.partlyReadText(doc.file) : ""));
    };
    image.onerror = damaged;
    P.showPicture(image, picture.src);
  }

  function setBusy(on, text) {
    busy = on;
    if (doc.info) preview();
    else showButtons();
    if (on) P.setState("saving", text || "");
  }

  // `fromChooser`: Save as chose the file itself.
  async function save(fromChooser) {
    if (busy || !doc.info || !doc.unsaved()) return;
    setBusy(true, "Saving …");
    // The edits are made to the picture the file holds when it is saved: one another program
    // wrote since it was read is not the one the person edited, and is replaced only when asked.
    const change = await doc.changedSinceRead();
    if (change) {
      setBusy(false);
      // The page shows the edits as unsaved, not a save under way, while the question is up.
      editedState();
      await new Promise(function (resolve) {
        requestAnimationFrame(function () { setTimeout(resolve, 0); });
        setTimeout(resolve, 100);  // a window not shown paints no frame
      });
      const name = P.nameIn(doc.file);
      if (change === "gone") {
        P.setState("error", name + " was moved or deleted since you opened it: there is no picture left to save your edits into.");
        return;
      }
      const replace = P.ask(name + " was changed by another program since you opened it. Replace it with your edits " +
        "made to its new picture?", "Replace it", fromChooser === true ? "Keep editing" : "Save as…", true);
      if (!replace) return fromChooser === true ? restState("Not saved.") : saveAs();
      setBusy(true, "Saving …");
    }
    try {
      await doc.save();
      // The image reloads under a fresh query value, so no cached copy shows the old picture.
      // The edit buttons wait for it: an edit made meanwhile would be dropped with the old ones.
      await load("saved", "Saved.");
      setBusy(false);
    } catch (e) {
      setBusy(false);
      P.setState("error", doc.failureText(doc.file, String(e && e.message || e)));
    }
  }

  // The desktop's save chooser: the chosen path, or null when it was closed.
  function chooseSavePath(formats) {
    const internals = window.__zrk_internals__;
    if (!internals || !internals.makeCallback) return Promise.reject(new Error("No bridge."));
    const file = doc.file;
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
    if (doc.unsaved()) editedState();
    else P.setState("loaded", text || "");
    if (text) $("status").textContent = text;
  }

  async function saveAs() {
    if (busy || !doc.info) return;
    let formats, dest;
    try {
      P.setState("choosing", "");
      formats = await doc.formats();
      dest = await chooseSavePath(formats);
    } catch (e) {
      P.setState("error", String(e && e.message || e));
      return;
    }
    if (!dest) return restState("");
    const format = F.formatOfPath(formats, dest);
    if (!format) {
      P.setState("error", doc.failureText(dest, "no writer"));
      return;
    }
    if (await doc.isFileItself(dest)) {
      // The file itself: only the edits are written, as Save does; nothing to do without any.
      if (doc.unsaved()) await save(true);
      else P.setState("saved", "Nothing changed: " + P.nameIn(doc.file) + " is kept as it is.");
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
      await doc.saveAs(dest, format, values);
      // The editor goes on with the file it wrote.
      history.replaceState(null, "", "editor.w?file=" + P.encodePath(dest));
      await load("saved", "Saved as " + P.pathIn(dest) + ".");
      setBusy(false);
    } catch (e) {
      setBusy(false);
      P.setState("error", doc.failureText(dest, String(e && e.message || e)));
    }
  }

  // Another picture in this window; with edits unsaved, only after the person agreed to lose them.
  function openForEditing(path) {
    if (busy) {
      $("status").textContent = shownMessage("A save is still running: " + P.nameIn(path) + " opens once it is done.");
      return false;
    }
    if (doc.unsaved() && !P.ask("The changes to " + P.nameIn(doc.file) + " are not saved. Open " +
        P.nameIn(path) + " without saving them?", "Open without saving", "Keep editing", true)) return false;
    location.href = "editor.w?file=" + P.encodePath(path);
    return true;
  }

  async function openChosen() {
    if (busy) return;
    const path = await chooseFile(doc.file ? P.folderOf(doc.file) : "");
    if (path) openForEditing(path);
  }

  // The first dropped file that is not a folder is edited here, once a save under way has ended.
  async function dropped(paths) {
    for (const path of paths) {
      if ((await P.pathKind(path)) !== "file") continue;
      if (busy) $("status").textContent = shownMessage("A save is still running: " + P.nameIn(path) + " opens once it is done.");
      return queue.run(function () { return openForEditing(path); });
    }
    $("status").textContent = "Only a picture can be edited: drop a picture file here.";
    return false;
  }

  // The folder in a browser window, the file selected, as the viewer's B shows it.
  function showFolder() {
    if (doc.file) openWindow("browse", doc.file);
  }

  function edit(entry) {
    if (!doc.info || busy) return;
    edits.push(entry);
    preview();
    editedState();
  }

  function undoRedo(redo) {
    if (!doc.info || busy) return;
    if (!(redo ? edits.redo() : edits.undo())) return;
    preview();
    editedState();
  }

  function askResize() {
    if (!doc.info || busy) return;
    const dialog = $("resizeDialog");
    const r = doc.resultSize();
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

  const actions = {
    undo: function () { undoRedo(false); },
    redo: function () { undoRedo(true); },
    save: function () { return save(); },
    saveAs: function () { return saveAs(); },
    open: openChosen,
    folder: showFolder,
    none: function () {},
  };
  for (const name of Object.keys(P.EDITS)) {
    $(name).onclick = function () { inTurn(function () { edit({ kind: "turn", name: name }); }); };
  }
  for (const name of ["undo", "redo", "save", "saveAs", "open"]) $(name).onclick = function () { inTurn(actions[name]); };
  $("resize").onclick = function () { inTurn(askResize); };
  $("cancel").onclick = function () { doc.cancel(); };
  $("folder").onclick = showFolder;
  const keys = editorKeys(actions, queue, report);
  document.addEventListener("keydown", function (e) {
    if (document.querySelector("dialog[open]") || isTyping(e)) return;
    if (keys(e)) e.preventDefault();
  });
  acceptDrops(dropped);
  // Closing with unsaved edits asks first, whichever way the close came (the title bar's
  // button, Ctrl+W, Alt+F4, the desktop).
  const zrk = window.__zrk__;
  if (zrk && zrk.window && zrk.window.Window) {
    zrk.window.Window.getCurrent().onWillClose(function (event) {
      if (!doc.unsaved() && !busy) return;
      const what = busy ? "A save is still running." : "The changes to " + P.nameIn(doc.file) + " are not saved.";
      if (!P.ask(what + " Close without saving?", "Close", "Keep editing", true)) event.preventDefault();
    });
  }
  window.addEventListener("resize", function () { if (doc.info) preview(); });
  load();
}
