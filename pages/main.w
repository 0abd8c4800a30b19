<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelmora</title>
<link rel="stylesheet" href="pelmora.css">
</head>
<body data-state="starting">
<div class="tools">
  <button id="open">Open…</button>
  <input type="text" id="path" placeholder="Path of an image or a folder" spellcheck="false">
  <button id="view">View</button>
  <button id="edit">Edit</button>
  <button id="print">Print</button>
</div>
<div class="stage"><p>Open an image, or type its path (~ and file:// addresses too), then view, edit or print it.</p></div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script>
  // The main window starts hidden: this page shows it. Each button opens a window for the file
  // with the options, label and address the program gives its own file windows.
  (function () {
    "use strict";
    const P = window.Pelmora;
    const KINDS = {
      view: { page: "viewer.w", title: "Pelmora - Viewer", identifier: "photo-viewer", label: "viewer" },
      edit: { page: "editor.w", title: "Pelmora - Editor", identifier: "editor", label: "editor" },
      print: { page: "print.w", title: "Print Image", identifier: "print-dialog", label: "print" },
    };
    let opened = 0;

    let home = null;
    async function homeFolder() {
      if (home === null) {
        try {
          home = String(await P.plugin("path", "resolve_directory", { directory: 22 }));
        } catch (e) {
          home = "";
        }
      }
      return home;
    }

    async function open(action) {
      const typed = document.getElementById("path").value.trim();
      if (!typed) {
        P.setState("error", "Open an image or type its path first.");
        return;
      }
      const path = P.typedPath(typed, typed.startsWith("~") ? await homeFolder() : "");
      if (!path) {
        P.setState("error", "Type a full path: one starting with / or ~, or a file:// address.");
        return;
      }
      const kind = KINDS[action];
      const zrk = window.__zrk__;
      if (!zrk || !zrk.window) {
        P.setState("error", "No bridge.");
        return;
      }
      opened += 1;
      const win = new zrk.window.Window(kind.label + "_" + opened, {
        // The window plugin takes the address as it is: a page name alone would name no page.
        url: new URL(".", location.href).href + kind.page + "?file=" + P.encodePath(path),
        title: kind.title,
        identifier: kind.identifier,
        width: 1024, height: 900, center: true, resizable: true, visible: true,
        maximizable: true, minimizable: true, closable: true,
        useDocumentTitle: false, hiddenTitle: true,
        titleBarRect: { x: 0, y: 0, width: 0, height: 40 },
      });
      P.setState("opening", "Opening " + path + " …");
      try {
        const made = await win.create();
        P.setState(made ? "opened" : "error", made ? "Opened " + P.fileName(path) + "." : "The window could not be made.");
        document.body.dataset.opened = made ? win.label : "";
      } catch (e) {
        P.setState("error", String(e && e.message || e));
      }
    }

    // The desktop's file chooser; the chosen file is shown in a viewer.
    function choose() {
      const internals = window.__zrk_internals__;
      if (!internals || !internals.makeCallback) {
        P.setState("error", "No bridge.");
        return;
      }
      P.setState("choosing", "");
      const chosen = new Promise(function (resolve) {
        const handler = internals.makeCallback(resolve, true);
        P.plugin("dialog", "open_file", {
          handler: handler, action: "open", title: "Open an image", multiple: false,
          filters: [{ name: "Images", extensions: ["jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff",
            "heic", "heif", "avif", "jxl", "exr", "hdr", "tga", "psd", "ico", "jp2", "dds", "pnm", "ppm", "pgm"] },
          { name: "All files", extensions: "*" }],
        }).catch(function (e) { resolve({ error: String(e && e.message || e) }); });
      });
      chosen.then(function (answer) {
        const paths = answer && Array.isArray(answer.path) ? answer.path : [];
        if (answer && answer.error) {
          P.setState("error", "The file chooser could not be shown: " + answer.error);
        } else if (!paths.length) {
          P.setState("ready", "");
        } else {
          document.getElementById("path").value = paths[0];
          open("view");
        }
      });
    }
    document.getElementById("open").addEventListener("click", choose);

    for (const action of Object.keys(KINDS)) {
      document.getElementById(action).addEventListener("click", function () { open(action); });
    }
    document.getElementById("path").addEventListener("keydown", function (e) {
      if (e.key === "Enter") open("view");
    });
    P.showCurrentWindow().then(function (shown) {
      P.setState(shown ? "ready" : "error", shown ? "" : "The window could not be shown.");
    });
  })();
</script>
</body>
</html>
