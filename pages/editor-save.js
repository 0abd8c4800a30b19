// The editor's document: the file and what the codec library says of it, the edits since the last
// save, the rule of what is unsaved, and the save road (Save into the file itself; Save as into
// another file and format); and the editor's keys, with the order its actions run in. No page:
// the program is reached through `P` (window.Pelmora, or a stand-in with its functions), so Node
// runs it as it is.
import * as F from "./formats.js";
import { createEditList, editedSize } from "./edit-list.js";

function isJpeg(format) {
  return format === "jpeg" || format === "jpg";
}

// The editor's keys, from a keydown event: `action`, what the key does; `waits`, whether it
// reads or changes the document (undo, redo, Save, Save as, Open…, which asks about unsaved
// edits), so that one pressed while a save runs waits and acts once the save has ended; `once`,
// whether a key held down does it only once (its repeats would open the chooser again). The
// folder and Ctrl+A (which would only paint the picture with the selection's colour: the page
// has nothing to select) act at once. Null for any other key.
export function editorShortcut(e) {
  if (e.altKey || e.metaKey) return null;
  const key = String(e.key || "").toLowerCase();
  if (!e.ctrlKey) return key === "b" && !e.shiftKey ? { action: "folder", waits: false, once: false } : null;
  const action = key === "z" ? (e.shiftKey ? "redo" : "undo") : key === "y" && !e.shiftKey ? "redo"
    : key === "s" ? (e.shiftKey ? "saveAs" : "save") : key === "o" && !e.shiftKey ? "open"
    : key === "a" ? "none" : "";
  if (!action) return null;
  return { action: action, waits: action !== "none", once: action === "save" || action === "saveAs" || action === "open" };
}

// The document's actions one after another: one asked for while another runs (a save with its
// questions and the reading of the file it wrote, a chooser) waits for it and everything asked
// for before it, then runs once; with nothing running it starts at once, within the caller's
// turn. An action that fails does not hold up the next. `run(action)` settles as the action
// does; `busy` tells whether an action runs. An action calls another itself, never through the
// queue: that one would wait for it.
export function createActionQueue() {
  const waiting = [];
  let running = false;

  async function drain() {
    running = true;
    while (waiting.length) {
      const item = waiting.shift();
      try {
        item.resolve(await item.action());
      } catch (e) {
        item.reject(e);
      }
    }
    running = false;
  }

  function run(action) {
    return new Promise(function (resolve, reject) {
      waiting.push({ action: action, resolve: resolve, reject: reject });
      if (!running) drain();
    });
  }

  return {
    run: run,
    get busy() { return running; },
  };
}

// The editor's key handling: `actions` maps each action of editorShortcut to its function, and
// those that wait run in turn through `queue` (createActionQueue), a failure going to `report`.
// The handler answers whether the key was one of the editor's (the browser's own handling of it
// is then prevented).
export function editorKeys(actions, queue, report) {
  return function (e) {
    const shortcut = editorShortcut(e);
    if (!shortcut) return false;
    if (e.repeat && shortcut.once) return true;
    if (shortcut.waits) queue.run(actions[shortcut.action]).catch(report);
    else actions[shortcut.action]();
    return true;
  };
}

// `options`: `file` (the path edited), `base` (the program's address), `formats()` (the formats
// the program writes; by default asked of it), `jobChanged(running)` (told as a conversion that
// Cancel can stop starts and ends).
export function createEditorDocument(P, options) {
  const base = options.base;
  const formats = options.formats || function () { return F.writableFormats(base); };
  const jobChanged = options.jobChanged || function () {};
  let file = options.file;
  let info = null;
  let known = null;  // what told the file apart when it was read
  let jobId = null;
  const edits = createEditList(P);

  // The picture's size as it is shown: its orientation applied.
  function shownSize() {
    return { width: info.orientedWidth || info.width, height: info.orientedHeight || info.height };
  }

  // The size once the edits in force are applied.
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

  // Unsaved: the edits in force turn or shrink the picture. Edits undone back to the file as
  // saved, turns that come full circle and a fit box the picture already fits leave nothing.
  function unsaved() {
    return !!info && (edits.net().orientation !== 1 || shrunk());
  }

  // What tells the file apart from another written in its place: its size, its times and the
  // digest of its bytes (the times are whole seconds, so a picture rewritten within the second
  // is told by its bytes). A failed answer stands as it came.
  async function identityOf(path) {
    const ask = function (command, payload) {
      return P.plugin("fs", command, payload).catch(function (e) { return String(e && e.message || e); });
    };
    const [stat, digest] = await Promise.all([ask("stat", { path: path }), ask("digest", { path: path, method: "MD5" })]);
    const facts = stat && typeof stat === "object" ? [stat.size, stat.mtime, stat.btime] : String(stat);
    return JSON.stringify([facts, String(digest)]);
  }

  // Reads the file afresh: what the codec says of it, no edits. Rejects when it cannot be read
  // (the document then stays as it was). The file is known by the time its picture is asked for,
  // so a picture written in its place after that is taken for another one.
  async function read() {
    const [identity, header] = await Promise.all([identityOf(file), P.imageInfo(base, file)]);
    info = header;
    known = identity;
    edits.clear();
    return info;
  }

  // Whether the file is still the one read: "" when it is, "changed" when another program wrote
  // it since, "gone" when it is no longer there.
  async function changedSinceRead() {
    if ((await P.fileExists(file)) === false) return "gone";
    return (await identityOf(file)) === known ? "" : "changed";
  }

  async function removeQuietly(path) {
    try { await P.plugin("fs", "remove", { path: path, options: { permanent: true } }); } catch (e) { /* gone */ }
  }

  // A conversion that Cancel can stop.
  async function convert(src, dst, config) {
    jobId = "editor-" + Date.now() + "-" + Math.random().toString(36).slice(2);
    jobChanged(true);
    try {
      await P.imagePost(base, { action: "convert", src: src, dst: dst, cancelable: true, jid: jobId, config: config });
    } finally {
      jobId = null;
      jobChanged(false);
    }
  }

  // Asks the running conversion to stop.
  function cancel() {
    if (jobId) P.imagePost(base, { action: "cancel", jid: jobId }).catch(function () {});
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
    return F.formatOfPath(await formats(), file) || { format: info.format, label: info.format, extensions: [] };
  }

  // Save: the edits in force into the file itself; a turn alone stays a turn, a resize is
  // written in the file's own format with its remembered options. The caller reads the file
  // afresh once it is written.
  async function save() {
    const onlyTurns = !shrunk();
    const format = onlyTurns ? null : await ownFormat();
    const values = format ? await F.rememberedOptions(P.plugin, format.format) : {};
    await writeEdited(file, format && format.format, values, onlyTurns);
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

  // Whether `dest` is the file edited (another name for it included).
  async function isFileItself(dest) {
    const exists = await P.fileExists(dest);
    return !!exists && (await realPath(dest)) === (await realPath(file));
  }

  // Save as: the edits in force into `dest`, another file, in `format` ({ format }) with its
  // option values; the document goes on with the file it wrote. The caller reads it afresh.
  async function saveAs(dest, format, values) {
    await writeEdited(dest, format.format, values, false);
    file = dest;
  }

  // A failed save in the user's words; the library's own text stays in the log of the program.
  function failureText(dest, text) {
    const ext = F.extensionOf(dest);
    if (/cannot write files of type|no writer|unsupported|could not find a format|no file type/i.test(text)) {
      return "Pelmora cannot save pictures as " + (ext ? "." + ext : "files without a type") +
        ". Choose a name ending in .jpg, .png, .webp, .tif or .bmp.";
    }
    if (/cancel/i.test(text)) return "Save as was cancelled; nothing was written.";
    if (/premature end|ends early/i.test(text)) {
      return P.nameIn(file) + " is damaged (it ends early), so it cannot be saved as another file.";
    }
    if (/denied|permission|read-only/i.test(text)) return "Pelmora may not write " + P.pathIn(dest) + ".";
    if (/no space/i.test(text)) return "There is no room left in " + P.pathIn(P.folderOf(dest)) + " for " + P.nameIn(dest) + ".";
    if (/no such file|not exist|ENOENT/i.test(text)) return "The folder " + P.pathIn(P.folderOf(dest)) + " does not exist.";
    return "Could not save as " + P.nameIn(dest) + ": " + text;
  }

  return {
    get file() { return file; },
    get info() { return info; },
    edits: edits,
    formats: formats,
    shownSize: shownSize,
    resultSize: resultSize,
    shrunk: shrunk,
    unsaved: unsaved,
    read: read,
    changedSinceRead: changedSinceRead,
    save: save,
    saveAs: saveAs,
    isFileItself: isFileItself,
    cancel: cancel,
    failureText: failureText,
  };
}
