// The main window: a folder shown as a grid of thumbnails, with a path bar, Up, a folder chooser,
// recent folders and files, sort order, keys, drops and the folder watched for changes.
import { sortEntries, parentFolder, visibleName, recentItems, presentPaths } from "./pure.js";
import {
  P, setting, saveSetting, addRecent, homeFolder, picturesFolder, readFolder, listFolder, pictureEntries,
  openWindow, chooseFolder, chooseFile, acceptDrops, trash, reveal, copyText, popup, isTyping,
} from "./shared.js";
import { FolderGrid } from "./grid.js";

const $ = (id) => document.getElementById(id);
const pathField = $("path");
let folder = null;
let sortBy = "name";
let watchId = null;
// What the last Delete said (what moved, or why a file stayed): the reloads of the folder that
// follow it (its own, the watcher's) keep it on show; F5 or another folder drops it.
let trashNote = null;
let turn = 0;

const grid = new FolderGrid($("grid"), {
  open: (i) => openItem(i),
  changed: () => updateButtons(),
  shown: (n) => { document.body.dataset.thumbs = String(n); },
});

function updateButtons() {
  const files = grid.selectedPaths().filter((p) => !isFolderPath(p));
  const pictures = grid.items.some((e) => !e.isDirectory);
  $("convert").disabled = !(files.length || pictures);
  $("up").disabled = folder === null || folder === "/";
  document.body.dataset.selected = String(grid.selected.size);
}

function isFolderPath(path) {
  const item = grid.items.find((e) => e.path === path);
  return !!(item && item.isDirectory);
}

// Shows `path` (a folder). `select`: a path to select in it. `keep`: the same folder again, with
// its selection and scroll kept.
async function go(path, select, keep) {
  const mine = ++turn;
  P.setState("listing", "");
  const listing = await listFolder(path);
  if (mine !== turn) return false;
  if (!listing.entries) {
    P.setState("error", P.cannotOpenText(path, listing.failure, true));
    pathField.value = visibleName(folder || path);
    return false;
  }
  const listed = sortEntries(await pictureEntries(listing.entries, path), sortBy)
    .map((e) => ({ name: e.name, path: P.joinPath(path, e.name), isDirectory: !!e.isDirectory, mtime: e.mtime }));
  if (mine !== turn) return false;
  const same = keep && folder === path;
  const moved = folder !== path;
  folder = path;
  pathField.value = visibleName(path);
  document.body.dataset.folder = path;
  // The grid asks for its first screen's thumbnails before anything else is asked of the program.
  grid.setItems(listed, same);
  if (moved) watch(path);
  if (select) {
    const at = listed.findIndex((e) => e.path === select);
    if (at >= 0) grid.selectIndex(at);
  }
  const pictures = listed.filter((e) => !e.isDirectory).length;
  const folders = listed.length - pictures;
  if (!same) trashNote = null;
  if (trashNote) P.setState(trashNote.state, trashNote.text);
  else P.setState("ready", pictures + (pictures === 1 ? " picture" : " pictures") +
    (folders ? ", " + folders + (folders === 1 ? " folder" : " folders") : "") + (listed.length ? "" : " — this folder holds no pictures"));
  if (!keep) {
    saveSetting("lastFolder", path);
    addRecent("recentFolders", path);
  }
  updateButtons();
  return true;
}

// ---- Watching -----------------------------------------------------------------------------------

let reloadTimer = 0;
async function watch(path) {
  const old = watchId;
  watchId = null;
  if (old) P.plugin("fs", "unwatch", { id: old }).catch(() => {});
  try {
    const id = await P.plugin("fs", "watch", { path: path });
    if (folder === path || folder === null) watchId = id;
    else P.plugin("fs", "unwatch", { id: id }).catch(() => {});
  } catch (e) {
    // Not watched: F5 still reloads.
  }
}

function listenForChanges() {
  const zrk = window.__zrk__;
  if (!zrk || !zrk.event) return;
  zrk.event.listen("zrk://directory-changed", (e) => {
    const changed = e && e.payload && e.payload.path;
    if (!folder || typeof changed !== "string" || parentFolder(changed) !== folder) return;
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => go(folder, null, true), 300);
  }).catch(() => {});
}

// ---- Opening --------------------------------------------------------------------------------------

function openItem(i) {
  const item = grid.items[i];
  if (!item) return;
  if (item.isDirectory) {
    go(item.path);
    return;
  }
  viewFile(item.path);
}

// The viewer counts the file among the recent ones as it shows it.
function viewFile(path) {
  P.setState("opening", "Opening " + P.nameIn(path) + " …");
  openWindow("view", path).then((made) => {
    P.setState(made ? "opened" : "error", made ? "Opened " + P.nameIn(path) + "." : "The window could not be made.");
  });
}

function editFile(path) {
  openWindow("edit", path);
}

// A typed or dropped path: a folder is shown, a file is shown in its folder and opened.
// `beforeViewing`: called once the folder is shown, before the file's window opens.
async function openPath(path, view, beforeViewing) {
  const listing = await listFolder(path);
  if (listing.entries) return go(path);
  let answer = null;
  let asked = null;
  try {
    answer = await P.plugin("fs", "exists", { path: path });
  } catch (e) {
    asked = e;
  }
  const outcome = P.pathOutcome(path, listing.failure, answer, asked);
  if (outcome.error) {
    P.setState("error", outcome.error);
    return false;
  }
  await go(P.folderOf(path), path);
  if (beforeViewing) await beforeViewing();
  if (view !== false) viewFile(path);
  return true;
}

async function typed() {
  let text = pathField.value.trim();
  if (!text) return;
  // The field shows the folder's name as a person reads it; left as shown, it is that folder.
  if (folder && text === visibleName(folder)) text = folder;
  const path = P.typedPath(text, text.startsWith("~") ? await homeFolder() : "");
  if (!path) {
    P.setState("error", "Type a full path: one starting with / or ~, or a file:// address.");
    return;
  }
  // Shown, the folder takes the keys: End, PageUp and the arrows move in the grid.
  if (await openPath(path.length > 1 ? path.replace(/\/+$/, "") : path)) $("grid").focus();
}

function convert() {
  const chosen = grid.selectedPaths().filter((p) => !isFolderPath(p));
  const paths = chosen.length ? chosen : grid.items.filter((e) => !e.isDirectory).map((e) => e.path);
  if (!paths.length) return;
  import("./convert.js").then((m) => m.openConvert({ paths: paths, folder: folder }),
    (e) => P.setState("error", "Conversion cannot be opened: " + String(e && e.message || e)));
}

async function deleteSelected() {
  const paths = grid.selectedPaths().filter((p) => !isFolderPath(p));
  if (!paths.length) return;
  const next = grid.focus;
  const moved = await trash(paths);
  // Why a file stayed (the trash has just said it), else what moved.
  const status = document.getElementById("status");
  if (moved.length < paths.length && document.body.dataset.state === "error" && status) {
    trashNote = { state: "error", text: status.textContent };
  } else if (moved.length) {
    trashNote = { state: "ready", text: moved.length === 1 ? P.nameIn(moved[0]) + " was moved to the trash." :
      moved.length + " files were moved to the trash." };
  }
  if (moved.length) {
    await go(folder, null, true);
    grid.selectIndex(Math.min(next, grid.items.length - 1));
  }
}

async function showRecent() {
  // What was moved to the trash, deleted or renamed since is left out (and comes back if it does).
  const present = async function (key) {
    const paths = await setting(key, []);
    return presentPaths(paths, await Promise.all(paths.map(function (p) { return P.fileExists(p); })));
  };
  const [folders, files] = await Promise.all([present("recentFolders"), present("recentFiles")]);
  const items = recentItems(folders, files);
  const r = $("recent").getBoundingClientRect();
  const chosen = await popup(items, { x: r.left, y: r.bottom });
  if (chosen.startsWith("d")) go(folders[Number(chosen.slice(1))]);
  if (chosen.startsWith("f")) openPath(files[Number(chosen.slice(1))]);
}

async function contextMenu(e) {
  const i = grid.indexAt(e);
  if (i < 0) return;
  e.preventDefault();
  if (!grid.selected.has(i)) grid.selectIndex(i);
  const item = grid.items[i];
  const files = grid.selectedPaths().filter((p) => !isFolderPath(p));
  const chosen = await popup([
    { id: "open", text: "Open" },
    { id: "edit", text: "Open in editor", enabled: !item.isDirectory },
    { id: "convert", text: "Convert…", enabled: files.length > 0 },
    "-",
    { id: "copypath", text: "Copy path" },
    { id: "reveal", text: "Show in folder" },
    { id: "openwith", text: "Open with the desktop's program", enabled: !item.isDirectory },
    "-",
    { id: "trash", text: "Move to trash", enabled: files.length > 0 },
  ], { x: e.clientX, y: e.clientY });
  if (chosen === "open") openItem(i);
  if (chosen === "edit") editFile(item.path);
  if (chosen === "convert") convert();
  if (chosen === "copypath") copyText(grid.selectedPaths().join("\n"));
  if (chosen === "reveal") reveal(item.path);
  if (chosen === "openwith") P.plugin("shell", "open", { path: item.path }).catch(() => {});
  if (chosen === "trash") deleteSelected();
}

// ---- Keys and buttons -----------------------------------------------------------------------------

document.addEventListener("keydown", (e) => {
  if (e.key === "F5") {
    e.preventDefault();
    trashNote = null;
    if (folder) go(folder, null, true);
    return;
  }
  if ((e.ctrlKey && e.key.toLowerCase() === "l") || (e.key === "/" && !isTyping(e))) {
    e.preventDefault();
    pathField.focus();
    pathField.select();
    return;
  }
  if (e.altKey && e.key === "ArrowUp") {
    e.preventDefault();
    up();
    return;
  }
  if (isTyping(e)) return;
  if (e.ctrlKey && e.key.toLowerCase() === "a") {
    e.preventDefault();
    grid.selectAll();
    return;
  }
  if (e.ctrlKey && e.key.toLowerCase() === "o") {
    e.preventDefault();
    openFile();
    return;
  }
  if (e.key === "Backspace") {
    e.preventDefault();
    up();
    return;
  }
  if (e.key === "Enter") {
    e.preventDefault();
    if (grid.focus >= 0) openItem(grid.focus);
    return;
  }
  if (e.key === "Delete") {
    e.preventDefault();
    deleteSelected();
    return;
  }
  if (!e.altKey && !e.ctrlKey && grid.move(e.key, e.shiftKey)) e.preventDefault();
});

function up() {
  if (folder && folder !== "/") go(parentFolder(folder), folder);
}

async function openFile() {
  const path = await chooseFile(folder || "");
  if (path) openPath(path);
}

pathField.addEventListener("keydown", (e) => {
  if (e.key === "Enter") {
    e.preventDefault();
    typed();
  }
  if (e.key === "Escape") {
    pathField.value = visibleName(folder || "");
    pathField.blur();
  }
});
$("up").onclick = up;
$("choose").onclick = async () => {
  const chosen = await chooseFolder(folder || "");
  if (chosen) go(chosen);
};
$("open").onclick = openFile;
$("recent").onclick = showRecent;
$("convert").onclick = convert;
$("sort").onchange = () => {
  sortBy = $("sort").value;
  saveSetting("sort", sortBy);
  if (folder) go(folder, null, true);
};
$("grid").addEventListener("contextmenu", contextMenu);

// ---- Start ----------------------------------------------------------------------------------------

// The folder or file to start on: the page's address, else the command line, else the last
// folder shown, else the Pictures folder, else home.
async function startPath() {
  const given = P.fileFromAddress(location.href);
  if (given) return { path: given, fromArgs: false };
  try {
    const args = await P.plugin("app", "get_args", {});
    const arg = Array.isArray(args) ? args.slice(1).find((a) => typeof a === "string" && a && !a.startsWith("-")) : null;
    if (arg && !(Array.isArray(args) && args.length > 2 && String(args[1]).startsWith("-"))) {
      let path = arg;
      if (!path.startsWith("/")) {
        path = /^file:/i.test(path) ? P.typedPath(path, "") : String(await P.plugin("path", "resolve", { paths: [path] }));
      }
      if (path) return { path: path, fromArgs: true };
    }
  } catch (e) {
    // no command line: the places below
  }
  const last = await setting("lastFolder", "");
  if (last && (await readFolder(last)) !== null) return { path: last };
  const pictures = await picturesFolder();
  if (pictures && (await readFolder(pictures)) !== null) return { path: pictures };
  return { path: (await homeFolder()) || "/" };
}

// The window shows once its folder is on the page (a file of the command line opens after it, in
// a window over it), or after SHOW_AT_THE_LATEST when the folder takes longer: never blank.
const SHOW_AT_THE_LATEST = 1500;

// The page is drawn once its window is shown (main.w starts it unshown): the display shows a new
// window from its page's first frame with text or a picture in it, and that frame is then the
// shown window's, with the folder on it. Drawn before, that first frame would be the bars over
// an empty grid, which the window showed until the grid's own frame came.
function drawPage() {
  document.body.classList.remove("unshown");
}

async function start() {
  let shown = null;
  const show = () => shown || (shown = P.showCurrentWindow().then((ok) => {
    drawPage();
    return ok;
  }));
  const late = setTimeout(show, SHOW_AT_THE_LATEST);
  sortBy = await setting("sort", "name") === "date" ? "date" : "name";
  $("sort").value = sortBy;
  listenForChanges();
  acceptDrops((paths) => openPath(paths[0]));
  const where = await startPath();
  if (!(await openPath(where.path, where.fromArgs, show))) {
    const home = await homeFolder();
    if (home && folder === null) await go(home);
  }
  clearTimeout(late);
  if (!(await show())) P.setState("error", "The window could not be shown.");
}

// For tests and the bench: the grid and the folder in use.
window.Pelmora.browser = { grid: grid, go: go, get folder() { return folder; }, openPath: openPath };
start();
