// What the four pages share: the file named in the page's address, the endpoints of the program,
// orientation arithmetic for the editor, and a folder's images in order for the viewer.
(function (root) {
  "use strict";

  // ---- Paths in addresses ---------------------------------------------------------------------

  // Characters the program leaves as they are when it puts a path into a page address; every
  // other byte of the UTF-8 text becomes "%" and two upper-case hexadecimal digits ("+" too).
  const KEPT = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~#&/:;=?@";

  function encodePath(path) {
    const bytes = new TextEncoder().encode(String(path));
    let out = "";
    for (const b of bytes) {
      const c = String.fromCharCode(b);
      if (b < 0x80 && KEPT.indexOf(c) >= 0) {
        out += c;
      } else {
        out += "%" + b.toString(16).toUpperCase().padStart(2, "0");
      }
    }
    return out;
  }

  // The file of a page address: everything after the first "?file=", percent-decoded, "+" kept,
  // so "#", "&" and "?" in a name survive. Null without "?file=" or for a bad escape.
  function fileFromAddress(href) {
    const at = String(href).indexOf("?file=");
    if (at < 0) return null;
    try {
      return decodeURIComponent(String(href).slice(at + 6));
    } catch (e) {
      return null;
    }
  }

  function fileName(path) {
    const parts = String(path).split("/");
    return parts[parts.length - 1] || path;
  }

  function folderOf(path) {
    const at = String(path).lastIndexOf("/");
    return at <= 0 ? "/" : path.slice(0, at);
  }

  function joinPath(folder, name) {
    return folder.endsWith("/") ? folder + name : folder + "/" + name;
  }

  // A window's title: its file and what the window is for. The viewer is called after its file
  // ("a.jpg - Pelmora"); the editor and the print window say so first ("Edit a.jpg - Pelmora",
  // "Print a.jpg - Pelmora"), so that the windows of one file tell apart in the task bar.
  // `unsaved` marks the editor's file with "*".
  const PURPOSES = { view: "", edit: "Edit ", print: "Print " };
  function windowTitle(kind, path, unsaved) {
    const purpose = PURPOSES[kind] === undefined ? "" : PURPOSES[kind];
    return purpose + nameIn(path) + (unsaved ? "*" : "") + " - Pelmora";
  }

  // ---- Endpoints --------------------------------------------------------------------------------

  function baseUrl() {
    const internals = root.__zrk_internals__;
    return (internals && internals.baseUrl) || "";
  }

  // The "/thumbnail" handler decodes its path twice, so the path is encoded twice. Option bit 0x1
  // turns the image as its orientation says; 0x2 asks for PNG (which keeps alpha).
  function thumbnailUrl(base, path, width, height, png, stamp) {
    let url = base + "/thumbnail?path=" + encodeURIComponent(encodeURIComponent(path)) +
      "&width=" + Math.max(1, Math.round(width)) + "&height=" + Math.max(1, Math.round(height)) +
      "&option=" + (png ? 3 : 1);
    if (stamp !== undefined) url += "&nocache=&v=" + encodeURIComponent(String(stamp));
    return url;
  }

  // The text a failed reply carries: its body, else its reason header, else its status.
  async function failureText(response) {
    let text = "";
    try {
      text = await response.text();
    } catch (e) {
      text = "";
    }
    const reason = response.headers && response.headers.get && response.headers.get("X-Error-Reason");
    return (text || reason || response.statusText || "HTTP " + response.status).trim();
  }

  // A picture of "/thumbnail" as { src, warning, etag }: src a local address of its bytes for an
  // image element, warning the program's note on a picture it could read only in part ("" when
  // whole), etag its entity tag ("" without one). Rejects with the reason when there is no
  // picture. `signal` (optional) aborts the request.
  async function fetchPicture(url, signal) {
    const response = await (signal ? fetch(url, { signal: signal }) : fetch(url));
    if (!response.ok) throw new Error(await failureText(response));
    const warning = ((response.headers.get && response.headers.get("x-image-warning")) || "").trim();
    const etag = (response.headers.get && response.headers.get("etag")) || "";
    const blob = await response.blob();
    return { src: URL.createObjectURL(blob), warning: warning, etag: etag };
  }

  // Shows a fetched picture in `image`; the one it showed before is let go.
  const shownPictures = typeof WeakMap === "function" ? new WeakMap() : null;
  function showPicture(image, src) {
    const before = shownPictures && shownPictures.get(image);
    if (shownPictures) shownPictures.set(image, src);
    image.src = src;
    if (before && before !== src) URL.revokeObjectURL(before);
  }

  async function imageInfo(base, path, signal) {
    const options = { cache: "no-store" };
    if (signal) options.signal = signal;
    const response = await fetch(base + "/getimage?action=info&path=" + encodeURIComponent(path), options);
    if (!response.ok) throw new Error(await failureText(response));
    return response.json();
  }

  function base64Json(value) {
    const bytes = new TextEncoder().encode(JSON.stringify(value));
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary);
  }

  // A "/getimage" POST; its options in the header, its answer's body as text. A codec failure
  // comes back as status 200 with "false": that is an error here too.
  async function imagePost(base, options, body) {
    const response = await fetch(base + "/getimage", {
      method: "POST",
      headers: { "zrk-image-options": base64Json(options) },
      body: body === undefined ? "" : body,
    });
    if (!response.ok) throw new Error(await failureText(response));
    const text = (await response.text()).trim();
    if (text === "false") {
      throw new Error(response.headers.get("X-Error-Reason") || "The image could not be written.");
    }
    return text;
  }

  // A plugin command through the bridge.
  function plugin(name, command, payload) {
    const internals = root.__zrk_internals__;
    if (!internals || !internals.invoke) return Promise.reject(new Error("No bridge."));
    return internals.invoke("plugin:" + name + "|" + command, payload || {});
  }

  // ---- Orientation ------------------------------------------------------------------------------

  // EXIF orientations 1..8 as the 2x2 matrices that turn the stored image into the shown one
  // (x to the right, y downwards): [a, b, c, d] maps (x, y) to (a x + b y, c x + d y).
  const ORIENTATIONS = {
    1: [1, 0, 0, 1],
    2: [-1, 0, 0, 1],
    3: [-1, 0, 0, -1],
    4: [1, 0, 0, -1],
    5: [0, 1, 1, 0],
    6: [0, -1, 1, 0],
    7: [0, -1, -1, 0],
    8: [0, 1, -1, 0],
  };
  // The edits, as orientations of the shown image.
  const EDITS = { rotateRight: 6, rotateLeft: 8, flipHorizontal: 2, flipVertical: 4 };
  // The codec's transform numbers for a net edit, by the orientation that edit amounts to.
  const TRANSFORMS = { 1: 0, 2: 4, 3: 2, 4: 5, 5: 6, 6: 1, 7: 7, 8: 3 };

  function multiply(m, n) {
    return [m[0] * n[0] + m[1] * n[2], m[0] * n[1] + m[1] * n[3],
      m[2] * n[0] + m[3] * n[2], m[2] * n[1] + m[3] * n[3]];
  }

  function orientationOf(matrix) {
    for (const key of Object.keys(ORIENTATIONS)) {
      const m = ORIENTATIONS[key];
      if (m.every(function (v, i) { return v === matrix[i]; })) return Number(key);
    }
    return 1;
  }

  // The orientation that shows `first` applied, then `then` (both 1..8; others count as 1).
  function composeOrientation(first, then) {
    const a = ORIENTATIONS[first] || ORIENTATIONS[1];
    const b = ORIENTATIONS[then] || ORIENTATIONS[1];
    return orientationOf(multiply(b, a));
  }

  // The net orientation of a list of edit names, applied in order.
  function editOrientation(edits) {
    let result = 1;
    for (const name of edits) result = composeOrientation(result, EDITS[name] || 1);
    return result;
  }

  function transformNumber(orientation) {
    return TRANSFORMS[orientation] || 0;
  }

  // A CSS transform showing the orientation.
  function cssMatrix(orientation) {
    const m = ORIENTATIONS[orientation] || ORIENTATIONS[1];
    return "matrix(" + m[0] + "," + m[2] + "," + m[1] + "," + m[3] + ",0,0)";
  }

  function swapsSides(orientation) {
    return orientation >= 5 && orientation <= 8;
  }

  // ---- Folders ----------------------------------------------------------------------------------

  const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff", "heic",
    "heif", "avif", "jxl", "exr", "hdr", "tga", "psd", "ico", "jp2", "dds", "pnm", "ppm", "pgm"];

  function isImageName(name) {
    const dot = String(name).lastIndexOf(".");
    return dot > 0 && IMAGE_EXTENSIONS.indexOf(name.slice(dot + 1).toLowerCase()) >= 0;
  }

  const collator = typeof Intl === "object" ?
    new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }) : null;

  // The image files of a "read_dir" answer, in the order a person expects ("2.jpg" before
  // "10.jpg", case aside; equal names by their code units).
  function folderImages(entries) {
    const names = (Array.isArray(entries) ? entries : [])
      .filter(function (e) { return e && !e.isDirectory && typeof e.name === "string" && isImageName(e.name); })
      .map(function (e) { return e.name; });
    names.sort(function (a, b) {
      const c = collator ? collator.compare(a, b) : 0;
      return c !== 0 ? c : (a < b ? -1 : a > b ? 1 : 0);
    });
    return names;
  }

  // The neighbours of `name` in `names`: { previous, next }, null at the ends.
  function neighbours(names, name) {
    const at = names.indexOf(name);
    if (at < 0) return { previous: null, next: null };
    return { previous: at > 0 ? names[at - 1] : null, next: at < names.length - 1 ? names[at + 1] : null };
  }

  // ---- Page state -------------------------------------------------------------------------------

  // How a message that may name files is shown, and how a name is shown within a caption or a
  // message: the pages' modules hand in pure.js's shownMessage and captionName (a caption's way
  // stays when none is given).
  let shown = function (text) { return text; };
  let captioned = function (text) { return shown(text); };
  function showNamesWith(display, caption) {
    shown = display;
    if (caption) captioned = caption;
  }

  // A file's name, and a whole path, as they stand within a message (a status line, a question,
  // a failure): as a caption shows them, every control and direction character visible and a
  // name of letters written from right to left held apart from the words around it. Only what is
  // shown goes through here; the path itself is what goes to the program and the clipboard.
  function nameIn(path) {
    return captioned(fileName(path));
  }

  function pathIn(path) {
    return captioned(String(path));
  }

  function setState(state, detail) {
    if (typeof document === "undefined") return;
    document.body.dataset.state = state;
    const status = document.getElementById("status");
    if (status) status.textContent = shown(detail || "");
  }

  function showCurrentWindow() {
    const zrk = root.__zrk__;
    if (!zrk || !zrk.window || !zrk.window.Window) return Promise.resolve(false);
    return zrk.window.Window.getCurrent().show().then(function () { return true; }, function () { return false; });
  }

  // ---- Typed paths ------------------------------------------------------------------------------

  // An absolute path from what a person types: "~" and "~/..." are the home folder, a "file:" URL
  // is its path (percent-decoded). Null for anything else that is not absolute.
  function typedPath(text, home) {
    let t = String(text).trim();
    if (/^file:/i.test(t)) {
      let rest = t.slice(5);
      if (rest.startsWith("//")) {
        rest = rest.slice(2);
        const slash = rest.indexOf("/");
        const host = slash < 0 ? rest : rest.slice(0, slash);
        if (host && host.toLowerCase() !== "localhost") return null;
        rest = slash < 0 ? "/" : rest.slice(slash);
      }
      try {
        t = decodeURIComponent(rest);
      } catch (e) {
        return null;
      }
    } else if ((t === "~" || t.startsWith("~/")) && home) {
      t = home.replace(/\/+$/, "") + t.slice(1);
      if (!t) t = "/";
    }
    return t.startsWith("/") && t.indexOf("\0") < 0 ? t : null;
  }

  // ---- Failures in a person's words --------------------------------------------------------------

  // Why a file cannot be shown: `exists` (false, true or null when unknown), whether its header
  // could be read, and the failure the program answered (an Error or its text; optional): a file
  // the system will not let the user read, or a path longer than it allows, is said to be so
  // (the file may well be there).
  function unreadableText(path, exists, headerRead, failure) {
    const name = nameIn(path);
    const said = saidOf(failure);
    if (/longer than the system allows|file name too long/i.test(said)) {
      return "The path of " + name + " is longer than the system allows.";
    }
    if (/may not be read|permission denied|operation not permitted/i.test(said)) {
      return name + " may not be read: you do not have permission to read it.";
    }
    if (exists === false) return "There is no file " + pathIn(path) + ".";
    if (headerRead) return name + " is damaged: its picture cannot be read.";
    return name + " is not an image Pelmora can read.";
  }

  // The words of a failure the program answered (an Error or its text; "" for anything else).
  function saidOf(failure) {
    return typeof failure === "string" ? failure :
      failure && typeof failure.message === "string" ? failure.message : "";
  }

  // Why a folder cannot be listed, or a path cannot be looked at, in a person's words: `failure`
  // is what the program answered (an Error or its text), `folder` whether the path is known to be
  // a folder. A reason the program names in the system's words is passed on in them.
  function cannotOpenText(path, failure, folder) {
    const said = saidOf(failure).trim();
    const what = folder ? "The folder " + pathIn(path) : pathIn(path);
    if (/longer than the system allows|file name too long/i.test(said)) {
      return "The path of " + (folder ? "the folder " : "") + nameIn(path) + " is longer than the system allows.";
    }
    if (/permission denied|access to file denied|operation not permitted/i.test(said)) {
      return what + " cannot be " + (folder ? "read: you do not have permission to open it." :
        "opened: you do not have permission to enter a folder on its way.");
    }
    if (/too many levels of symbolic links/i.test(said)) {
      return what + " cannot be " + (folder ? "read" : "opened") + ": its links lead round in a circle.";
    }
    if (/" not exists\.$/.test(said)) return "There is no folder " + pathIn(path) + ".";
    // "filesystem error: <call>: <reason> [<path>]" and "Error occurred. (<reason>)".
    const reason = (/^filesystem error: \S+: (.*?)(?: \[[\s\S]*\])?$/.exec(said) ||
      /^Error occurred\. \(([\s\S]*)\)$/.exec(said) || [null, said])[1].slice(0, 200);
    return what + " cannot be " + (folder ? "read" : "opened") +
      (reason ? ": " + reason.charAt(0).toLowerCase() + reason.slice(1).replace(/\.$/, "") : "") + ".";
  }

  // What a typed or dropped path that is no folder to list leads to: `listFailure` is why its
  // listing failed, `answer` what "fs exists" answered, `asked` its failure when it could not
  // tell. { view: true } for a file to show in its folder, else { error } in a person's words. A
  // folder is never taken for a file, and a path that cannot be looked at is not called missing.
  function pathOutcome(path, listFailure, answer, asked) {
    if (answer && answer.exists === true) {
      return answer.isdir === true ? { error: cannotOpenText(path, listFailure, true) } : { view: true };
    }
    if (answer && answer.exists === false) return { error: "There is no file or folder " + pathIn(path) + "." };
    return { error: cannotOpenText(path, asked || listFailure, false) };
  }

  // Whether a failure is the codec library refusing a header it read: one that claims more
  // picture than its file holds, or is followed by none (a damaged file, not one of another kind).
  function headerRefused(error) {
    return /header claims|ends before any of its picture/i.test(String(error && error.message));
  }

  // A picture shown only in part: the file ends early, or part of it is damaged.
  function partlyReadText(path) {
    return nameIn(path) + " is damaged: only part of its picture could be read.";
  }

  // "folder", "file" (anything else that is there), or null when nothing is there or it is unknown.
  async function pathKind(path) {
    try {
      const answer = await plugin("fs", "exists", { path: path });
      if (!answer || answer.exists !== true) return null;
      return answer.isdir === true ? "folder" : "file";
    } catch (e) {
      return null;
    }
  }

  async function fileExists(path) {
    try {
      // A failed command answers with its error text, not with an "exists" field.
      const answer = await plugin("fs", "exists", { path: path });
      return answer && typeof answer.exists === "boolean" ? answer.exists : null;
    } catch (e) {
      return null;
    }
  }

  // The file a path names, whatever its spelling (through a link, with "//" or "/./", a name in
  // another case on a drive that ignores it): its device and inode as one text, the same for
  // every name of one file. Null when it is absent or cannot be read.
  async function fileIdentity(path) {
    try {
      const answer = await plugin("fs", "stat", { path: path });
      return answer && typeof answer.dev === "string" && typeof answer.ino === "string" ?
        answer.dev + ":" + answer.ino : null;
    } catch (e) {
      return null;
    }
  }

  // ---- Dialogs and closing ------------------------------------------------------------------------

  // The program's own question box; true for the first button. With `noByDefault` Enter answers
  // the second (as Escape and the box's own close do): for a first answer that loses something.
  function ask(message, yes, no, noByDefault) {
    const clean = function (t) { return String(t).replace(/[\[\]]/g, ""); };
    return root.confirm("[TITLE=Pelmora][OK=" + clean(yes) + "][CANCEL=" + clean(no) + "]" +
                        (noByDefault ? "[DEFAULT=CANCEL]" : "") + ":" + shown(message));
  }

  // Ctrl+W and Alt+F4 close the window as its close button does, through its close handling. A
  // key cancelled already was taken by the program's input guard, which closes the window itself
  // on a display: one request, one question.
  function closeOnKeys() {
    if (typeof document === "undefined") return;
    document.addEventListener("keydown", function (e) {
      if (e.defaultPrevented) return;
      if (!closesWindow(e)) return;
      e.preventDefault();
      const zrk = root.__zrk__;
      if (zrk && zrk.window && zrk.window.Window) zrk.window.Window.getCurrent().close().catch(function () {});
    }, true);
  }

  // The modal box on top, or null.
  function modalBox() {
    const open = document.querySelectorAll("dialog[open]");
    for (let i = open.length - 1; i >= 0; --i) {
      try {
        if (open[i].matches(":modal")) return open[i];
      } catch (e) {
        return open[i];  // a browser without :modal opens every box of the pages modal
      }
    }
    return null;
  }

  // While a modal box is up it takes the keys: they never reach the page behind it, wherever the
  // focus is (Ctrl+W and Alt+F4 still close the window). Enter presses the button that has the
  // focus, else the box's suggested button (none in a text area); Escape cancels the box, as the
  // browser's own handling does.
  function boxesTakeKeys() {
    if (typeof document === "undefined") return;
    const held = typeof WeakSet === "function" ? new WeakSet() : null;
    const stop = function (e) { e.stopPropagation(); };
    root.addEventListener("keydown", function (e) {
      const box = modalBox();
      if (!box) return;
      const inBox = box.contains(e.target);
      if (e.key === "Enter" && !e.isComposing && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
        const t = e.target;
        const focused = inBox && t && t.tagName === "BUTTON" ? t : null;
        const button = focused || (inBox && t && t.tagName === "TEXTAREA" ? null :
          Array.prototype.find.call(box.querySelectorAll("button.suggested"), function (b) {
            return !b.disabled && b.getClientRects().length > 0;
          }));
        if (button) {
          e.preventDefault();
          e.stopPropagation();
          button.click();
          return;
        }
      }
      if (inBox) {
        // Its own handlers in the box have it first; it ends at the box.
        if (held && !held.has(box)) {
          held.add(box);
          box.addEventListener("keydown", stop);
        }
        return;
      }
      if (closesWindow(e)) return;
      e.stopPropagation();
    }, true);
  }

  function closesWindow(e) {
    const key = String(e.key || "").toLowerCase();
    return (e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey && key === "w") ||
      (e.altKey && !e.ctrlKey && !e.metaKey && key === "f4");
  }

  const Pelmora = {
    encodePath, fileFromAddress, fileName, folderOf, joinPath, baseUrl, thumbnailUrl, failureText,
    fetchPicture, showPicture, imageInfo, imagePost, plugin, composeOrientation, editOrientation, transformNumber, cssMatrix,
    swapsSides, isImageName, folderImages, neighbours, setState, showCurrentWindow, EDITS,
    typedPath, unreadableText, headerRefused, partlyReadText, fileExists, fileIdentity, ask, closeOnKeys,
    showNamesWith, nameIn, pathIn, windowTitle, pathKind, cannotOpenText, pathOutcome,
  };
  closeOnKeys();
  boxesTakeKeys();
  root.Pelmora = Pelmora;
  if (typeof module === "object" && module.exports) module.exports = Pelmora;
})(typeof window === "object" ? window : globalThis);
