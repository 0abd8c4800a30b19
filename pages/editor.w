<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelmora - Editor</title>
<link rel="stylesheet" href="pelmora.css">
</head>
<body data-state="loading">
<div class="tools">
  <button id="rotateLeft">Rotate left</button>
  <button id="rotateRight">Rotate right</button>
  <button id="flipHorizontal">Flip ↔</button>
  <button id="flipVertical">Flip ↕</button>
  <button id="save" disabled>Save</button>
  <input type="text" id="saveAsPath" placeholder="Save as: path" spellcheck="false">
  <button id="saveAs">Save as</button>
  <button id="cancel" hidden>Cancel</button>
</div>
<div class="stage" id="stage"><img id="image" alt=""></div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script>
  // Rotates and flips an image: previewed at once, written by Save (JPEG: its orientation tag
  // only; other formats: turned pixels) or Save as (another format: a conversion that can be
  // cancelled).
  (function () {
    "use strict";
    const P = window.Pelmora;
    const base = P.baseUrl();
    const stage = document.getElementById("stage");
    const image = document.getElementById("image");
    const file = P.fileFromAddress(location.href);
    let info = null;
    let edits = [];
    let stamp = 0;
    let busy = false;

    function extensionOf(path) {
      const name = P.fileName(path);
      const dot = name.lastIndexOf(".");
      return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
    }

    function isJpeg(format) {
      return format === "jpeg" || format === "jpg";
    }

    function preview() {
      const edit = P.editOrientation(edits);
      const dpr = window.devicePixelRatio || 1;
      const w = info.orientedWidth || info.width;
      const h = info.orientedHeight || info.height;
      const swapped = P.swapsSides(edit);
      const shownW = swapped ? h : w;
      const shownH = swapped ? w : h;
      const s = Math.min(1, (stage.clientWidth * dpr) / shownW, (stage.clientHeight * dpr) / shownH);
      // The element keeps the unturned size; the transform turns it into the shown box.
      image.style.width = (w * s) / dpr + "px";
      image.style.height = (h * s) / dpr + "px";
      image.style.transform = P.cssMatrix(edit);
      document.getElementById("save").disabled = busy || edit === 1;
      document.body.dataset.edit = String(edit);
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
        P.setState("error", P.unreadableText(file, await P.fileExists(file), false));
        return;
      }
      edits = [];
      const dpr = window.devicePixelRatio || 1;
      const w = info.orientedWidth || info.width;
      const h = info.orientedHeight || info.height;
      const s = Math.min(1, (Math.max(stage.clientWidth, stage.clientHeight) * dpr) / Math.min(w, h));
      const alpha = info.nchannels === 2 || info.nchannels === 4;
      const damaged = function () {
        P.fileExists(file).then(function (exists) { P.setState("error", P.unreadableText(file, exists, true)); });
      };
      stamp += 1;
      const turn = stamp;
      document.title = P.fileName(file) + " - Pelmora";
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
        if (unsaved()) {
          P.setState("edited", "Not saved.");
          return;
        }
        // A file that ends early shows what it holds, and says it is damaged.
        P.setState(doneState || "loaded", doneText || (picture.warning ? P.partlyReadText(file) : ""));
      };
      image.onerror = damaged;
      P.showPicture(image, picture.src);
    }

    // Writes the edits into `dest` (the file itself when equal).
    async function writeEdits(source, dest, format) {
      const edit = P.editOrientation(edits);
      if (edit === 1) return;
      if (isJpeg(format) && source === dest) {
        await P.imagePost(base, { action: "modify_orientation", source: source,
          orientation: P.composeOrientation(info.orientation || 1, edit) });
      } else {
        await P.imagePost(base, { action: "transform", source: source, dest: dest,
          transform: P.transformNumber(edit) });
      }
    }

    function setBusy(on, text) {
      busy = on;
      document.getElementById("save").disabled = true;
      for (const id of ["rotateLeft", "rotateRight", "flipHorizontal", "flipVertical", "saveAs"]) {
        document.getElementById(id).disabled = on;
      }
      if (info) preview();
      if (on) P.setState("saving", text || "");
    }

    async function save() {
      setBusy(true, "Saving …");
      try {
        await writeEdits(file, file, info.format);
        // The image reloads under a fresh query value, so no cached copy shows the old picture.
        // The edit buttons wait for it: an edit made meanwhile would be dropped with the old ones.
        await load("saved", "Saved.");
        setBusy(false);
      } catch (e) {
        setBusy(false);
        P.setState("error", String(e && e.message || e));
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

    // A failed Save as in the user's words; the library's own text stays in the log of the program.
    function saveAsFailure(dest, text) {
      const ext = extensionOf(dest);
      if (/cannot write files of type|no writer|unsupported|could not find a format/i.test(text)) {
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

    let jobId = null;
    async function saveAs() {
      const typed = document.getElementById("saveAsPath").value.trim();
      if (!typed) {
        P.setState("error", "Type the path to save to.");
        return;
      }
      if (busy || !info) return;
      let home = "";
      if (typed.startsWith("~")) {
        try { home = String(await P.plugin("path", "resolve_directory", { directory: 22 })); } catch (e) { home = ""; }
      }
      const dest = P.typedPath(typed, home);
      if (!dest) {
        P.setState("error", "Type a full path (starting with / or ~) to save to.");
        return;
      }
      const exists = await P.fileExists(dest);
      if (exists && (await realPath(dest)) === (await realPath(file))) {
        // The file itself: only the edits are written, as Save does; nothing to do without any.
        if (unsaved()) await save();
        else P.setState("saved", "Nothing changed: " + P.fileName(file) + " is kept as it is.");
        return;
      }
      if (exists && !P.ask(P.fileName(dest) + " already exists in " + P.folderOf(dest) + ". Replace it?",
        "Replace", "Cancel")) {
        P.setState("loaded", "Not saved: " + P.fileName(dest) + " was kept.");
        return;
      }
      setBusy(true, "Saving …");
      const cancel = document.getElementById("cancel");
      try {
        const sameFormat = extensionOf(dest) === extensionOf(file) ||
          (isJpeg(info.format) && ["jpg", "jpeg"].indexOf(extensionOf(dest)) >= 0);
        if (sameFormat && P.editOrientation(edits) !== 1) {
          await writeEdits(file, dest, "");
        } else {
          jobId = "editor-" + Date.now();
          cancel.hidden = false;
          // The copy shows what the original shows, whether or not its format keeps an
          // orientation tag.
          await P.imagePost(base, { action: "convert", src: file, dst: dest, cancelable: true,
            jid: jobId, config: { orient: true } });
          cancel.hidden = true;
          jobId = null;
          await writeEdits(dest, dest, "");
        }
        setBusy(false);
        edits = [];
        preview();
        P.setState("saved", "Saved as " + dest + ".");
      } catch (e) {
        cancel.hidden = true;
        jobId = null;
        setBusy(false);
        P.setState("error", saveAsFailure(dest, String(e && e.message || e)));
      }
    }

    // Unsaved: the edits since the last save still turn the picture.
    function unsaved() {
      return !!info && P.editOrientation(edits) !== 1;
    }

    for (const name of Object.keys(P.EDITS)) {
      document.getElementById(name).onclick = function () {
        if (!info || busy) return;
        edits.push(name);
        preview();
        P.setState("edited", unsaved() ? "Not saved." : "");
      };
    }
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
    document.getElementById("save").onclick = save;
    document.getElementById("saveAs").onclick = saveAs;
    document.getElementById("cancel").onclick = function () {
      if (jobId) P.imagePost(base, { action: "cancel", jid: jobId }).catch(function () {});
    };
    window.addEventListener("resize", function () { if (info) preview(); });
    load();
  })();
</script>
</body>
</html>
