<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelmora - Viewer</title>
<link rel="stylesheet" href="pelmora.css">
</head>
<body data-state="loading">
<div class="tools">
  <button id="previous" hidden>Previous</button>
  <button id="next" hidden>Next</button>
  <button id="fit">Fit</button>
  <button id="actual">1:1</button>
  <button id="zoomOut">−</button>
  <button id="zoomIn">+</button>
  <span id="name"></span>
</div>
<div class="stage" id="stage"><img id="image" alt=""></div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script>
  // Shows one image of a file or folder, fitted at device pixels, and walks through its folder.
  (function () {
    "use strict";
    const P = window.Pelmora;
    const base = P.baseUrl();
    const stage = document.getElementById("stage");
    const image = document.getElementById("image");
    let folder = null;
    let names = [];
    let current = null;  // { path, info }
    let scale = null;    // null: fitted; else image pixels per device pixel

    // Nothing of the picture shows then: not the last one, not the browser's broken-image frame.
    function showFailure(text) {
      image.removeAttribute("src");
      image.style.visibility = "hidden";
      P.setState("error", text);
    }

    // Why `path` cannot be shown, in the user's words.
    async function explain(path, headerRead) {
      showFailure(P.unreadableText(path, await P.fileExists(path), headerRead));
    }

    // Device pixels the image takes at the current scale, never more than it has.
    function targetSize(info) {
      const dpr = window.devicePixelRatio || 1;
      const w = info.orientedWidth || info.width;
      const h = info.orientedHeight || info.height;
      let s = scale;
      if (s === null) {
        s = Math.min(1, (stage.clientWidth * dpr) / w, (stage.clientHeight * dpr) / h);
      }
      // Beyond 1:1 the browser enlarges the full-size image.
      const fetched = Math.min(1, s);
      return { width: Math.max(1, Math.round(w * fetched)), height: Math.max(1, Math.round(h * fetched)),
        shownWidth: Math.max(1, Math.round(w * s)), shownHeight: Math.max(1, Math.round(h * s)),
        dpr: dpr, scale: s };
    }

    // The picture of `info` at `size`, as "/thumbnail" gives it.
    function pictureUrl(path, info, size) {
      const alpha = info.nchannels === 2 || info.nchannels === 4;
      return P.thumbnailUrl(base, path, size.width, size.height, alpha);
    }

    // The walk's neighbours, asked for before the key that shows them: path -> { info, url,
    // picture, controller }. info and picture are the promises of the requests the viewer makes
    // when it shows the file; url is the picture's address, known once info is in. Only what the
    // next key can show is kept: the rest is aborted and let go.
    const ahead = new Map();
    let walkDirection = "next";

    function letGo(entry) {
      if (entry.controller) entry.controller.abort();
      entry.picture.then(function (picture) { URL.revokeObjectURL(picture.src); }, function () {});
    }

    function askAhead(path) {
      if (ahead.has(path)) return;
      const controller = typeof AbortController === "function" ? new AbortController() : null;
      const signal = controller ? controller.signal : undefined;
      const entry = { url: null, controller: controller };
      entry.info = P.imageInfo(base, path, signal);
      // Fitted, as a step shows it.
      entry.picture = entry.info.then(function (info) {
        const saved = scale;
        scale = null;
        const size = targetSize(info);
        scale = saved;
        entry.url = pictureUrl(path, info, size);
        return P.fetchPicture(entry.url, signal);
      }).then(function (picture) {
        // Decoded ahead too: the step only paints it.
        const decoded = new Image();
        decoded.src = picture.src;
        picture.decoded = decoded;  // held while the picture is
        return decoded.decode().then(function () { return picture; }, function () { return picture; });
      });
      entry.info.catch(function () {});
      entry.picture.catch(function () {});
      ahead.set(path, entry);
    }

    // What was asked for `path` ahead, taken out of the look ahead, when it all came and still
    // holds: { info, url, picture }. The picture is asked again with its entity tag, and only a
    // "not modified" keeps it, so a file changed since is read anew. Null otherwise (nothing was
    // asked, a request failed, the file changed): the file is then shown as without the look
    // ahead, failures and their words included.
    async function takeAhead(path) {
      const entry = ahead.get(path);
      if (!entry) return null;
      ahead.delete(path);
      try {
        const info = await entry.info;
        const picture = await entry.picture;
        let fresh = false;
        if (picture.etag) {
          const options = { cache: "no-store", headers: { "If-None-Match": picture.etag } };
          if (entry.controller) options.signal = entry.controller.signal;
          fresh = (await fetch(entry.url, options)).status === 304;
        }
        if (fresh) return { info: info, url: entry.url, picture: picture };
      } catch (e) {
        // read anew below
      }
      letGo(entry);
      return null;
    }

    // Asks for the neighbours of the current file (two steps on in the walk's direction) and lets
    // go of everything else asked for before.
    function lookAround() {
      if (!current || folder === null) return;
      const at = names.indexOf(P.fileName(current.path));
      if (at < 0) return;
      const on = walkDirection === "next" ? 1 : -1;
      const wanted = [at + on, at - on, at + 2 * on]
        .filter(function (i) { return i >= 0 && i < names.length; })
        .map(function (i) { return P.joinPath(folder, names[i]); });
      for (const [path, entry] of ahead) {
        if (wanted.indexOf(path) < 0) {
          ahead.delete(path);
          letGo(entry);
        }
      }
      wanted.forEach(askAhead);
    }

    let renderCount = 0;
    function render(early) {
      if (!current || !current.info) return;
      const info = current.info;
      const size = targetSize(info);
      const url = pictureUrl(current.path, info, size);
      let picture;
      if (early && early.url === url) {
        picture = Promise.resolve(early.picture);
      } else {
        if (early) URL.revokeObjectURL(early.picture.src);
        picture = P.fetchPicture(url);
      }
      stage.classList.toggle("scroll", scale !== null);
      image.style.width = size.shownWidth / size.dpr + "px";
      image.style.height = size.shownHeight / size.dpr + "px";
      P.setState("loading", "");
      const shown = current;
      const turn = ++renderCount;
      // The header was read, the picture was not: the file is damaged.
      const damaged = function () {
        if (current === shown && turn === renderCount) explain(shown.path, true);
      };
      picture.then(function (picture) {
        if (current !== shown || turn !== renderCount) {
          URL.revokeObjectURL(picture.src);  // walked on, or zoomed, meanwhile
          return;
        }
        image.onload = function () {
          document.body.dataset.width = String(info.orientedWidth || info.width);
          document.body.dataset.height = String(info.orientedHeight || info.height);
          document.body.dataset.scale = String(size.scale);
          // A file that ends early shows what it holds, and says it is damaged.
          P.setState("loaded", picture.warning ? P.partlyReadText(shown.path) : "");
        };
        image.onerror = damaged;
        image.style.visibility = "";
        P.showPicture(image, picture.src);
        lookAround();
      }, function () {
        damaged();
        if (current === shown && turn === renderCount) lookAround();
      });
    }

    function updateWalk() {
      const near = current ? P.neighbours(names, P.fileName(current.path)) : { previous: null, next: null };
      const prev = document.getElementById("previous");
      const next = document.getElementById("next");
      prev.hidden = next.hidden = folder === null || names.length < 2;
      prev.disabled = !near.previous;
      next.disabled = !near.next;
    }

    // Shows `path`; a file that cannot be shown says why, and the walk goes on from it. `asked`,
    // when given, is the promise of its header already asked for (null when it cannot be read).
    let shownCount = 0;
    async function show(path, asked) {
      const turn = ++shownCount;
      current = { path: path, info: null };
      document.getElementById("name").textContent = P.fileName(path);
      document.title = P.fileName(path) + " - Pelmora";
      document.body.dataset.file = path;
      updateWalk();
      const early = await takeAhead(path);
      if (turn !== shownCount) {  // walked on meanwhile
        if (early) URL.revokeObjectURL(early.picture.src);
        return;
      }
      let info = early ? early.info : null;
      if (!info) {
        try {
          info = await (asked || P.imageInfo(base, path));
        } catch (e) {
          info = null;
        }
      }
      if (turn !== shownCount) return;  // walked on meanwhile
      if (!info) {
        await explain(path, false);
        if (turn === shownCount) lookAround();
        return;
      }
      current.info = info;
      render(early);
    }
    window.Pelmora.viewerShow = show;

    async function listFolder(path) {
      try {
        return P.folderImages(await P.plugin("fs", "read_dir", { path: path }));
      } catch (e) {
        return null;
      }
    }

    async function start() {
      const file = P.fileFromAddress(location.href);
      if (!file) {
        showFailure("No file was given.");
        return;
      }
      // Whether it is a folder, its folder's listing and its header are asked at once: the
      // picture does not wait for each answer in turn. Of a folder, the other two are let go.
      const header = P.imageInfo(base, file).catch(function () { return null; });
      const around = listFolder(P.folderOf(file));
      // A folder shows its first image.
      const inside = await listFolder(file);
      if (inside !== null) {
        folder = file;
        names = inside;
        if (!names.length) {
          showFailure("The folder holds no images.");
          updateWalk();
          return;
        }
        await show(P.joinPath(folder, names[0]));
        return;
      }
      const listed = await around;
      if (listed !== null) {
        folder = P.folderOf(file);
        names = listed;
      }
      await show(file, header);
    }

    function step(which) {
      if (!current || folder === null) return;
      const near = P.neighbours(names, P.fileName(current.path));
      if (near[which]) {
        scale = null;
        walkDirection = which;
        show(P.joinPath(folder, near[which]));
      }
    }

    document.getElementById("previous").onclick = function () { step("previous"); };
    document.getElementById("next").onclick = function () { step("next"); };
    document.getElementById("fit").onclick = function () { scale = null; render(); };
    document.getElementById("actual").onclick = function () { scale = 1; render(); };
    document.getElementById("zoomIn").onclick = function () {
      if (current && current.info) { scale = Math.min(8, targetSize(current.info).scale * 1.25); render(); }
    };
    document.getElementById("zoomOut").onclick = function () {
      if (current && current.info) { scale = Math.max(0.02, targetSize(current.info).scale / 1.25); render(); }
    };
    document.addEventListener("keydown", function (e) {
      if (e.key === "ArrowLeft") step("previous");
      if (e.key === "ArrowRight") step("next");
    });
    let resizeTimer = 0;
    window.addEventListener("resize", function () {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(function () { if (scale === null) render(); }, 150);
    });
    start();
  })();
</script>
</body>
</html>
