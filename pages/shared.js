// What the browser and the viewer share beyond pelmora.js: settings, which files are pictures,
// windows for files and folders, drops, the clipboard, the trash and the program's popup menus.
import { extensionOf, remember, shownName, shownMessage, captionName, pictureTest } from "./pure.js";
import { MIME_EXTENSIONS } from "./formats.js";

export const P = window.Pelmora;
// Status lines and questions show file names as a person reads them.
P.showNamesWith(shownMessage, captionName);
export const base = P.baseUrl();

// ---- Settings -----------------------------------------------------------------------------------

// A setting kept with `defaults` as JSON text; `fallback` when there is none or it does not read.
export async function setting(key, fallback) {
  try {
    const text = await P.plugin("defaults", "get", { key: key, type: "string" });
    return typeof text === "string" && text ? JSON.parse(text) : fallback;
  } catch (e) {
    return fallback;
  }
}

export function saveSetting(key, value) {
  return P.plugin("defaults", "set", { key: key, type: "string", value: JSON.stringify(value) })
    .catch(function () { return false; });
}

// Puts `path` first in the recent list `key` ("recentFolders", "recentFiles"), at most 20. The
// additions of one page to one list go one after the other, so none is written over by another.
const recentTurns = new Map();
export function addRecent(key, path) {
  const turn = (recentTurns.get(key) || Promise.resolve()).then(async function () {
    const list = remember(await setting(key, []), path, 20);
    await saveSetting(key, list);
    return list;
  });
  recentTurns.set(key, turn.catch(function () {}));
  return turn;
}

// ---- Folders ------------------------------------------------------------------------------------

let homePromise = null;
export function homeFolder() {
  if (!homePromise) {
    homePromise = P.plugin("path", "resolve_directory", { directory: 22 })
      .then(function (h) { return String(h); }, function () { return ""; });
  }
  return homePromise;
}

export function picturesFolder() {
  return P.plugin("path", "resolve_directory", { directory: 4 })
    .then(function (h) { return String(h); }, function () { return ""; });
}

// The entries of a folder (`read_dir`) as { entries }, or { failure } with the program's reason
// when it cannot be read.
export async function listFolder(path) {
  try {
    const entries = await P.plugin("fs", "read_dir", { path: path });
    return Array.isArray(entries) ? { entries: entries } : { failure: typeof entries === "string" ? entries : "" };
  } catch (e) {
    return { failure: typeof e === "string" ? e : String(e && e.message || "") };
  }
}

// The entries of a folder, or null when it cannot be read.
export async function readFolder(path) {
  return (await listFolder(path)).entries || null;
}

// Whether the codec library reads files of a name's extension (asked once an extension, kept for
// the session).
const readableByExtension = new Map();
export function isReadable(name) {
  const ext = extensionOf(name);
  if (!ext) return Promise.resolve(false);
  if (!readableByExtension.has(ext)) {
    let known = null;
    try {
      known = sessionStorage.getItem("readable." + ext);
    } catch (e) {
      known = null;
    }
    if (known !== null) {
      readableByExtension.set(ext, Promise.resolve(known === "1"));
    } else {
      const asked = fetch(base + "/getimage?action=supports&features=multiimage&path=" +
        encodeURIComponent("/x." + ext)).then(function (r) {
        return r.ok ? r.json().then(function (j) { return !!(j && j.format); }) : false;
      }).catch(function () { return false; }).then(function (yes) {
        try { sessionStorage.setItem("readable." + ext, yes ? "1" : "0"); } catch (e) { /* kept in memory */ }
        return yes;
      });
      readableByExtension.set(ext, asked);
    }
  }
  return readableByExtension.get(ext);
}

// Whether the codec library reads the file itself, asked of its content (kept for the session by
// the file's path, size and time).
const readByContent = new Map();
function readsContent(path, entry) {
  const key = path + "\n" + entry.size + "\n" + entry.mtime;
  if (!readByContent.has(key)) {
    readByContent.set(key, fetch(base + "/getimage?action=info&path=" + encodeURIComponent(path), { cache: "no-store" })
      .then(function (r) { return r.ok; }, function () { return false; }));
  }
  return readByContent.get(key);
}

// The picture files among the entries of `folder`, keeping their order: a file whose extension
// names a picture type of the desktop (the program's MIME table, which its desktop entry is made
// of) that the codec library reads, and a file of another extension the library claims (".rgba",
// ".hdr", ".env", ".jfif" ...) only when the library reads the file itself.
export async function pictureEntries(entries, folder) {
  const files = entries.filter(function (e) { return e && !e.isDirectory; });
  const flags = await Promise.all(files.map(async function (e) {
    const test = pictureTest(extensionOf(e.name), await isReadable(e.name), MIME_EXTENSIONS);
    if (test !== "content") return test === "type";
    // Hidden files are not listed: not asked of either.
    return typeof folder === "string" && !e.name.startsWith(".") && readsContent(P.joinPath(folder, e.name), e);
  }));
  const keep = new Set(files.filter(function (e, i) { return flags[i]; }));
  return entries.filter(function (e) { return e.isDirectory || keep.has(e); });
}

// ---- Windows ------------------------------------------------------------------------------------

const KINDS = {
  view: { page: "viewer.w", title: "Pelmora - Viewer", identifier: "photo-viewer", label: "viewer" },
  edit: { page: "editor.w", title: "Pelmora - Editor", identifier: "editor", label: "editor" },
  print: { page: "print.w", title: "Print Image", identifier: "print-dialog", label: "print" },
  browse: { page: "main.w", title: "Pelmora", identifier: "main-window", label: "browser" },
};

// Opens a window of `kind` ("view", "edit", "print", "browse") on `path`, with the options the
// program gives its own file windows. Resolves with whether it was made.
export async function openWindow(kind, path) {
  const k = KINDS[kind];
  const zrk = window.__zrk__;
  if (!k || !zrk || !zrk.window) return false;
  // Labels counted across the program's pages ("viewer_1", "print_2", ...), as its own are.
  let n = 0;
  try {
    n = Number(localStorage.getItem("pelmora.windows") || 0) + 1;
    localStorage.setItem("pelmora.windows", String(n));
  } catch (e) {
    n = Date.now();
  }
  const made = await makeWindow(zrk, k, kind, path, k.label + "_" + n);
  return made || makeWindow(zrk, k, kind, path, k.label + "_" + n + "_" + Date.now().toString(36));
}

async function makeWindow(zrk, k, kind, path, label) {
  const win = new zrk.window.Window(label, {
    url: new URL(".", location.href).href + k.page + "?file=" + P.encodePath(path),
    title: kind === "browse" ? k.title : P.windowTitle(kind, path),
    identifier: k.identifier,
    width: 1024, height: 900, center: true, resizable: true, visible: true,
    maximizable: true, minimizable: true, closable: true,
    useDocumentTitle: false, hiddenTitle: true,
    titleBarRect: { x: 0, y: 0, width: 0, height: 40 },
  });
  try {
    const made = await win.create();
    if (made) document.body.dataset.opened = win.label;
    return !!made;
  } catch (e) {
    return false;
  }
}

// The window's title, for the task bar and Alt+Tab, and the page's own.
export function setTitle(title) {
  const shown = shownName(title);
  document.title = shown;
  const zrk = window.__zrk__;
  if (zrk && zrk.window && zrk.window.Window) {
    zrk.window.Window.getCurrent().setTitle(shown).catch(function () {});
  }
}

export function currentWindow() {
  const zrk = window.__zrk__;
  return zrk && zrk.window && zrk.window.Window ? zrk.window.Window.getCurrent() : null;
}

// ---- Choosers -----------------------------------------------------------------------------------

// A dialog answer through a callback the program calls once.
function dialogAnswer(command, payload) {
  const internals = window.__zrk_internals__;
  if (!internals || !internals.makeCallback) return Promise.resolve({ error: "No bridge." });
  return new Promise(function (resolve) {
    const handler = internals.makeCallback(resolve, true);
    P.plugin("dialog", command, Object.assign({ handler: handler }, payload))
      .catch(function (e) { resolve({ error: String(e && e.message || e) }); });
  });
}

function firstPath(answer) {
  if (!answer) return null;
  if (Array.isArray(answer.path)) return answer.path[0] || null;
  return typeof answer.path === "string" && answer.path ? answer.path : null;
}

// The desktop's folder chooser; the folder, or null.
export async function chooseFolder(start) {
  return firstPath(await dialogAnswer("choose_folder", { title: "Show a folder", defaultPath: start || "" }));
}

// The desktop's file chooser for one picture; the file, or null.
export async function chooseFile(start) {
  return firstPath(await dialogAnswer("open_file", {
    action: "open", title: "Open an image", multiple: false, defaultPath: start || "",
    filters: [{ name: "Images", extensions: ["jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff",
      "heic", "heif", "avif", "exr", "hdr", "tga", "psd", "ico", "jp2", "dds", "pnm", "ppm", "pgm",
      "dng", "cr2", "nef", "arw", "orf", "rw2"] }, { name: "All files", extensions: "*" }],
  }));
}

// ---- Drops --------------------------------------------------------------------------------------

// Files and folders dropped anywhere on the page go to `opened` (paths).
export async function acceptDrops(opened) {
  const zrk = window.__zrk__;
  if (!zrk || !zrk.webview) return;
  try {
    await P.plugin("dropzone", "add", { id: "page" });
    await zrk.webview.getCurrent().listen("zrk://dropzone", function (e) {
      const paths = e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths : [];
      if (paths.length) opened(paths);
    });
  } catch (e) {
    // No drops then; everything else works.
  }
}

// ---- File actions -------------------------------------------------------------------------------

export function copyText(text) {
  return P.plugin("clipboard", "set_text", { text: text });
}

// Puts the picture of `path` (full size, turned as its orientation says) on the clipboard. The
// program reads and encodes it itself, off its request threads: the answer comes as soon as the
// clipboard is taken, and a program that pastes meanwhile gets the picture once it is made.
export function copyPicture(path) {
  return P.plugin("clipboard", "set_image", { path: path });
}

// Moves `paths` to the trash after one question; the paths moved.
export async function trash(paths) {
  if (!paths.length) return [];
  const what = paths.length === 1 ? P.nameIn(paths[0]) : paths.length + " files";
  if (!P.ask("Move " + what + " to the trash?", "Move to Trash", "Cancel")) return [];
  const moved = [];
  for (const path of paths) {
    try {
      await P.plugin("fs", "remove", { path: path });
      moved.push(path);
    } catch (e) {
      P.setState("error", P.nameIn(path) + " could not be moved to the trash: " + String(e && e.message || e));
    }
  }
  return moved;
}

export function reveal(path) {
  return P.plugin("path", "reveal", { path: path }).catch(function () {});
}

// The desktop's default program for the file.
export function openWithDesktop(path) {
  return P.plugin("shell", "open", { path: path });
}

// ---- Menus --------------------------------------------------------------------------------------

// Shows the program's own popup menu at `at` ({ x, y } of the page, the pointer's for a click):
// `items` [{ id, text, enabled }] or "-" for a line. Resolves with the chosen id, "" when none.
export async function popup(items, at) {
  const zrk = window.__zrk__;
  if (!zrk || !zrk.menu) return "";
  const specs = items.map(function (i) {
    return i === "-" ? { kind: "Separator" } :
      { id: i.id, text: i.text, enabled: i.enabled !== false, accelerator: i.accelerator || "" };
  });
  const menu = await zrk.menu.Menu.new({ items: specs });
  try {
    const where = at ? { x: Math.round(at.x), y: Math.round(at.y) } : null;
    const chosen = await menu.popup(where, where ? currentWindow() : null, zrk.menu.PopupAlignment.ReturnCmd);
    return typeof chosen === "string" ? chosen : "";
  } finally {
    menu.close().catch(function () {});
  }
}

// ---- Tooltips -----------------------------------------------------------------------------------

// What an element says of itself when the pointer rests on it: its `data-tip` (a button that
// shows its own words, a picture's name), else its accessible name (`aria-label`, a button of an
// icon alone). Names in it are shown as captions show them by whoever sets it.
export function tipText(element) {
  return element.getAttribute("data-tip") || element.getAttribute("aria-label") || "";
}

// A title an element is given becomes its tip (and its accessible name, unless it has another):
// the window's own buttons, drawn by the bridge over the page, come with theirs, and change them
// (Maximize, Restore). Taken before the pointer can rest on it, no title reaches the browser.
function takeTitle(element) {
  const text = element.getAttribute("title");
  element.removeAttribute("title");
  if (!text) return;
  const label = element.getAttribute("aria-label");
  if (label === null || label === element.getAttribute("data-tip")) element.setAttribute("aria-label", text);
  element.setAttribute("data-tip", text);
}

function takeTitles() {
  for (const element of document.querySelectorAll("[title]")) takeTitle(element);
  new MutationObserver(function (records) {
    for (const r of records) {
      if (r.type === "attributes") {
        if (r.target.hasAttribute("title")) takeTitle(r.target);
        continue;
      }
      for (const node of r.addedNodes) {
        if (!(node instanceof Element)) continue;
        if (node.hasAttribute("title")) takeTitle(node);
        for (const inner of node.querySelectorAll("[title]")) takeTitle(inner);
      }
    }
  }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ["title"] });
}

const TIP_DELAY = 500;   // ms the pointer rests on an element before its tip shows
const TIP_AGAIN = 300;   // ms after a tip went within which the next element's shows at once

// Tooltips drawn in the page, not by the browser: the browser's own are windows of their own,
// which the display shows empty (a black box) for a frame before their text is drawn. A tip is
// written, placed and shown in one go, within the window, below the pointer (above it at the
// window's foot); it goes when the pointer leaves the element, on a click, a key, a scroll or the
// wheel, and when its element goes away or is hidden. Once for the page.
let tipsShown = false;
export function showTips() {
  if (tipsShown || typeof document === "undefined" || !document.body) return;
  tipsShown = true;
  takeTitles();
  const tip = document.createElement("div");
  tip.className = "tip";
  tip.setAttribute("role", "tooltip");
  tip.dir = "auto";
  tip.hidden = true;
  document.body.appendChild(tip);
  let owner = null;   // the element whose tip is due or shown
  let timer = 0;
  let hiddenAt = 0;
  let pointer = { x: 0, y: 0 };

  const standing = function (el) {
    return el.isConnected && el.getClientRects().length > 0 && tipText(el) !== "";
  };
  const watcher = new MutationObserver(function () {
    if (!owner) return;
    if (!standing(owner)) hide();
    else if (!tip.hidden && tip.textContent !== tipText(owner)) place();
  });

  function hide() {
    clearTimeout(timer);
    if (!tip.hidden) hiddenAt = Date.now();
    tip.hidden = true;
    owner = null;
    watcher.disconnect();
  }

  function place() {
    tip.textContent = tipText(owner);
    tip.style.left = "0px";
    tip.style.top = "0px";
    tip.hidden = false;
    const room = 4;
    const t = tip.getBoundingClientRect();
    const x = Math.max(room, Math.min(pointer.x, window.innerWidth - t.width - room));
    let y = pointer.y + 20;
    if (y + t.height > window.innerHeight - room) y = pointer.y - t.height - 8;
    tip.style.left = Math.round(x) + "px";
    tip.style.top = Math.round(Math.max(room, y)) + "px";
  }

  function show() {
    if (owner && standing(owner)) place();
    else hide();
  }

  document.addEventListener("pointerover", function (e) {
    if (e.pointerType === "touch") return;
    const el = e.target instanceof Element ? e.target.closest("[data-tip], [aria-label]") : null;
    if (el === owner) return;
    hide();
    if (!el || !standing(el)) return;
    owner = el;
    pointer = { x: e.clientX, y: e.clientY };
    watcher.observe(document.body, { childList: true, subtree: true, attributes: true,
      attributeFilter: ["hidden", "class", "data-tip", "aria-label"] });
    timer = setTimeout(show, Date.now() - hiddenAt < TIP_AGAIN ? 0 : TIP_DELAY);
  }, true);
  document.addEventListener("pointermove", function (e) {
    if (owner && tip.hidden) pointer = { x: e.clientX, y: e.clientY };
  }, true);
  document.addEventListener("pointerout", function (e) {
    if (owner && !(e.relatedTarget instanceof Node && owner.contains(e.relatedTarget))) hide();
  }, true);
  for (const type of ["pointerdown", "keydown", "wheel"]) document.addEventListener(type, hide, true);
  window.addEventListener("scroll", hide, true);
  window.addEventListener("blur", hide);
  window.addEventListener("resize", hide);
}

// Keys of a page are not typed into the page's buttons: Ctrl+A selects nothing outside fields.
export function isTyping(e) {
  const t = e.target;
  return !!t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
}

// Every page of the program has its tooltips drawn in the page.
showTips();
