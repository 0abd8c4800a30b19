// The viewer's keys, its popup menu and its file actions: fullscreen, trash, copy, editor,
// print, open, and the folder in a browser window.
import { P, openWindow, copyText, copyPicture, trash, reveal, openWithDesktop, popup, chooseFile,
  currentWindow, isTyping } from "./shared.js";
import { shownName, fillsScreen } from "./pure.js";

// The keys, the menu and the tool bar's file actions of `viewer` (setUpViewer's), with its
// `panels` (setUpPanels').
export function setUpKeys(viewer, panels) {
  let fullscreen = false;
  // The window has covered its screen since it was made full screen (the look comes on before the
  // window has grown).
  let covered = false;

  function coversScreen() {
    return fillsScreen(window.innerWidth, window.innerHeight, screen.width, screen.height, window.devicePixelRatio);
  }

  async function setFullscreen(on) {
    const win = currentWindow();
    if (!win) return;
    try {
      await win.setFullscreen(on);
      fullscreen = on;
      covered = on && coversScreen();
      document.body.classList.toggle("fullscreen", on);
      document.body.dataset.fullscreen = on ? "1" : "";
      setTimeout(function () { viewer.stage.place(); }, 50);
    } catch (e) {
      // stays as it was
    }
  }

  // The window manager may take the window out of full screen by itself (a key of its own, the
  // window sent to another desktop): once the window no longer covers its screen, the page leaves
  // its full-screen look, and the window is told it left, so that F11 makes it full screen again.
  window.addEventListener("resize", function () {
    if (!fullscreen) return;
    if (coversScreen()) covered = true;
    else if (covered) setFullscreen(false);
  });

  function currentPath() {
    return viewer.current ? viewer.current.path : null;
  }

  async function copy() {
    const path = currentPath();
    if (!path) return;
    P.setState("copying", "Copying the picture…");
    try {
      await copyPicture(path);
      P.setState("loaded", "The picture was copied.");
    } catch (e) {
      P.setState("loaded", "The picture could not be copied: " + String(e && e.message || e));
    }
  }

  async function copyPath() {
    const path = currentPath();
    if (!path) return;
    try {
      // As text only: a name that is no UTF-8 goes with U+FFFD where it cannot be written (the
      // clipboard's text road carries nothing but text).
      await copyText(shownName(path));
      P.setState("loaded", "The path was copied.");
    } catch (e) {
      P.setState("loaded", "The path could not be copied.");
    }
  }

  async function moveToTrash() {
    const path = currentPath();
    if (!path) return;
    const moved = await trash([path]);
    if (moved.length) viewer.forget(path);
  }

  function edit() {
    const path = currentPath();
    if (path) openWindow("edit", path);
  }

  function print() {
    const path = currentPath();
    if (path) openWindow("print", path);
  }

  async function open() {
    const path = await chooseFile(viewer.folder || "");
    if (path) location.href = "viewer.w?file=" + P.encodePath(path);
  }

  // The folder in a browser window, the shown file selected.
  function browse() {
    const path = currentPath();
    openWindow("browse", path || viewer.folder || "/");
  }

  async function menu(at) {
    const path = currentPath();
    if (!path) return;
    const chosen = await popup([
      { id: "edit", text: "Open in editor" },
      "-",
      { id: "copy", text: "Copy" },
      { id: "copypath", text: "Copy path" },
      "-",
      { id: "reveal", text: "Show in folder" },
      { id: "openwith", text: "Open with the desktop's program" },
      { id: "browse", text: "Show the folder in Pelmora" },
      "-",
      { id: "trash", text: "Move to trash" },
      { id: "properties", text: "Properties" },
    ], at);
    const actions = {
      edit: edit, copy: copy, copypath: copyPath, reveal: function () { reveal(path); },
      openwith: function () {
        openWithDesktop(path).catch(function (e) {
          P.setState("loaded", "No program opens it: " + String(e && e.message || e));
        });
      },
      browse: browse, trash: moveToTrash, properties: function () { panels.toggleProperties(true); },
    };
    if (actions[chosen]) actions[chosen]();
  }

  // From the keyboard: at the middle of the stage.
  function keyMenu() {
    const r = document.getElementById("stage").getBoundingClientRect();
    menu({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
  }

  function onKey(e) {
    if (isTyping(e)) return;
    const key = e.key;
    const lower = String(key).toLowerCase();
    const ctrl = e.ctrlKey || e.metaKey;
    const done = function (f) { e.preventDefault(); f(); };
    if (ctrl && e.shiftKey && lower === "c") return done(copyPath);
    if (ctrl && lower === "c") {
      // Text selected on the page (a line of recognised text) is copied as the browser does.
      if (String(window.getSelection && window.getSelection())) return;
      return done(copy);
    }
    if (ctrl && lower === "p") return done(print);
    if (ctrl && lower === "o") return done(open);
    if (ctrl && lower === "a") {
      // Nothing of the tool bar is selected; the recognised text is, when there is some.
      e.preventDefault();
      const overlay = document.getElementById("ocr");
      if (!overlay.hidden) window.getSelection().selectAllChildren(overlay);
      return;
    }
    if (ctrl || e.altKey) return;
    switch (key) {
      case "ArrowLeft": case "Backspace": return done(function () { viewer.step("previous"); });
      case "ArrowRight": case " ": return done(function () { viewer.step("next"); });
      case "Home": return done(function () { viewer.step("first"); });
      case "End": return done(function () { viewer.step("last"); });
      case "PageDown": return done(function () { if (viewer.current) viewer.showPage(viewer.current.page + 1); });
      case "PageUp": return done(function () { if (viewer.current) viewer.showPage(viewer.current.page - 1); });
      case "+": case "=": return done(function () { viewer.stage.zoomBy(1.25); });
      case "-": case "_": return done(function () { viewer.stage.zoomBy(1 / 1.25); });
      case "0": return done(function () { viewer.stage.fit(); });
      case "1": return done(function () { viewer.stage.zoomTo(1); });
      case "F11": return done(function () { setFullscreen(!fullscreen); });
      case "Escape": if (fullscreen) return done(function () { setFullscreen(false); }); return;
      case "Delete": return done(moveToTrash);
      case "F10": if (e.shiftKey) return done(keyMenu); return;
      case "ContextMenu": return done(keyMenu);
    }
    if (lower === "e") return done(edit);
    if (lower === "i") return done(function () { panels.toggleProperties(); });
    if (lower === "t") return done(panels.recognize);
    if (lower === "b") return done(browse);
  }

  document.addEventListener("keydown", onKey);
  document.getElementById("stage").addEventListener("contextmenu", function (e) {
    if (e.target.closest(".ocr-line")) return;  // the browser's own menu copies selected text
    e.preventDefault();
    menu({ x: e.clientX, y: e.clientY });
  });
  document.getElementById("menu").onclick = function () {
    const r = document.getElementById("menu").getBoundingClientRect();
    menu({ x: r.left, y: r.bottom });
  };
  document.getElementById("openFile").onclick = open;
  document.getElementById("browse").onclick = browse;
  document.getElementById("edit").onclick = edit;
}
