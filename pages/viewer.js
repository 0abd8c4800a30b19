// The viewer: one picture of a file or folder, fitted at device pixels, walking its folder in the
// browser's order. The pictures are made at the size shown and never kept in the thumbnail cache
// (the "nocache" road): looking at many photos leaves nothing on the disk.
import { sortEntries, extensionOf, showName, thumbnailAsPng } from "./pure.js";
import { P, base, setting, readFolder, pictureEntries, setTitle, acceptDrops, addRecent } from "./shared.js";
import { Stage } from "./stage.js";
import { TileLayer, usesTiles, WHOLE_UP_TO } from "./viewer-tiles.js";

function infoUrl(path, page) {
  return base + "/getimage?action=info&path=" + encodeURIComponent(path) + (page ? "&subimage=" + page : "");
}

async function imageInfo(path, page, signal) {
  const options = { cache: "no-store" };
  if (signal) options.signal = signal;
  const response = await fetch(infoUrl(path, page), options);
  if (!response.ok) throw new Error(await P.failureText(response));
  return response.json();
}

// Device pixels a picture is made at: what the scale shows, never more than the image has.
function madeSize(info, scale) {
  const w = info.orientedWidth || info.width;
  const h = info.orientedHeight || info.height;
  const s = Math.min(1, scale);
  return { width: Math.max(1, Math.round(w * s)), height: Math.max(1, Math.round(h * s)) };
}

// The picture's address at a size: made for this request only, not stored.
function pictureUrl(path, info, size, page) {
  const alpha = info.nchannels === 2 || info.nchannels === 4;
  return P.thumbnailUrl(base, path, size.width, size.height, alpha) + "&nocache=" + (page ? "&subimage=" + page : "");
}

// Animated GIF and WebP are shown as the files themselves: the browser plays them.
function isAnimated(path, info) {
  return /^(gif|webp)$/.test(extensionOf(path)) && info.subimages > 1;
}

// A file's size and time, to know it unchanged since it was asked for.
async function stampOf(path) {
  try {
    const s = await P.plugin("fs", "stat", { path: path });
    return s && typeof s === "object" ? s.size + "/" + s.mtime : null;
  } catch (e) {
    return null;
  }
}

function letGo(entry) {
  if (entry.controller) entry.controller.abort();
  entry.picture.then(function (picture) { URL.revokeObjectURL(picture.src); }, function () {});
  letGoStandIn(entry);
}

// The thumbnail of `path` as the folder grid keeps it, asked of the thumbnail cache alone (none is
// made or kept for it: "cached"), the smallest it holds: a promise of a canvas holding it (it
// shows in the first frame it is on the page; and a canvas is never taken for the page's picture,
// which the program waits for before it takes the start's picture away), null when there is none.
function cachedThumbnail(path, signal) {
  const url = P.thumbnailUrl(base, path, 1, 1, thumbnailAsPng(P.fileName(path))) + "&cached=";
  return P.fetchPicture(url, signal).then(function (picture) {
    const decoded = new Image();
    decoded.src = picture.src;
    const drawn = function () {
      const canvas = document.createElement("canvas");
      canvas.width = decoded.naturalWidth;
      canvas.height = decoded.naturalHeight;
      canvas.getContext("2d").drawImage(decoded, 0, 0);
      return canvas;
    };
    return decoded.decode().then(drawn, function () { return null; }).finally(function () {
      URL.revokeObjectURL(picture.src);
    });
  }, function () { return null; });
}

// Lets go of a thumbnail's pixels.
function freeCanvas(canvas) {
  if (canvas) canvas.width = canvas.height = 0;
}

// A look ahead's thumbnail not taken by the stage goes.
function letGoStandIn(entry) {
  entry.standInGone = true;
  freeCanvas(entry.standIn);
  entry.standIn = null;
}

async function listFolder(path) {
  const entries = await readFolder(path);
  if (entries === null) return null;
  const by = await setting("sort", "name");
  return sortEntries(await pictureEntries(entries, path), by === "date" ? "date" : "name")
    .filter(function (e) { return !e.isDirectory; }).map(function (e) { return e.name; });
}

// The viewer on the page's stage: finds its elements, makes the stage and its buttons, and gives
// the panels and the keys what they work with.
export function setUpViewer() {
  const stageEl = document.getElementById("stage");
  const image = document.getElementById("image");

  const view = {
    folder: null,
    names: [],
    current: null,   // { path, info, page, pages }
    onShown: [],     // told of each file shown: (path)
  };

  const stage = new Stage(stageEl, image, () => scheduleSharpen());
  let standInOf = null;         // { path, controller } of the thumbnail asked or shown
  let standInPlaced = false;    // the stage knows the picture: the thumbnail lies where it will
  let pictureSettled = false;   // the picture came, or what the page says of it

  // Until a picture comes, its thumbnail as the folder grid keeps it stands where the picture will
  // be (asked of the thumbnail cache alone: nothing is made or kept for it). The element is the
  // thumbnail's own canvas, drawn before it takes the place.
  let standIn = document.createElement("canvas");
  standIn.id = "standin";
  standIn.hidden = true;
  stageEl.insertBefore(standIn, image);

  // The quiet sign that the picture, or the sharp tiles of the view, are still coming: the page's
  // own, on the stage from its first paint (in the middle, at once), until the first picture
  // comes; from then on each sign waits to be noticed.
  const coming = document.getElementById("coming");

  // Past what the fitted picture holds, a large picture shows the part the window shows in tiles
  // read at the zoom's scale; they follow every placement of the picture.
  // Why the detail could not be read stays said once the fitted picture comes after it.
  let detailFailure = "";
  const tiles = new TileLayer(stageEl, document.getElementById("ocr"), P, base, function (text) {
    detailFailure = "The picture's detail could not be read: " + text;
    P.setState(document.body.dataset.state, detailFailure);
  }, function (state) {
    updateSign();
    if (lookLater && lookLater === view.current && state !== "coming") lookAround();
  });
  // A large picture is always asked for fitted first (its detail is never made whole), so the
  // tiles need not wait for it: zoomed before it came, the view's tiles are asked beside it.
  function tiled() {
    const current = view.current;
    if (!current || !current.info || stage.scale === null || !stage.width || pictureFailed) return false;
    if (isAnimated(current.path, current.info) && !current.page) return false;
    const fitted = madeWidth || madeSize(current.info, stage.fitScale()).width;
    return usesTiles(stage.width, stage.height, stage.effective, fitted / stage.width);
  }
  let tilesOf = null;  // the file and page the tiles are of
  function followView() {
    const current = view.current;
    const of = current && current.info ? current.path + "\n" + current.page : null;
    if (of !== tilesOf) {
      tilesOf = of;
      tiles.setPicture(of && current.path, of && current.page, stage.width, stage.height);
    }
    tiles.update({ active: tiled(), x: stage.x, y: stage.y, stageWidth: stageEl.clientWidth,
      stageHeight: stageEl.clientHeight, dpr: stage.dpr, scale: stage.effective });
  }
  const placeStage = stage.place.bind(stage);
  stage.place = function () {
    placeStage();
    placeStandIn();
    followView();
  };

  // ---- What stands in for the picture ---------------------------------------------------------

  // The thumbnail of `path` on the stage: at once when the look ahead has it, else once the cache
  // answers.
  function askStandIn(path) {
    dropStandIn();
    const asked = { path: path, controller: new AbortController() };
    standInOf = asked;
    const entry = ahead.get(path);
    if (entry && entry.standIn) {
      const element = entry.standIn;
      entry.standIn = null;
      showStandIn(asked, element);
      return;
    }
    cachedThumbnail(path, asked.controller.signal).then(function (element) {
      if (element && standInOf !== asked) freeCanvas(element);
      else if (element) showStandIn(asked, element);
    });
  }

  function showStandIn(asked, element) {
    element.id = "standin";
    standIn.replaceWith(element);
    standIn = element;
    placeStandIn();
    updateSign();
  }

  function dropStandIn() {
    const asked = standInOf;
    standInOf = null;
    standInPlaced = false;
    standIn.hidden = true;
    freeCanvas(standIn);
    if (asked) asked.controller.abort();
  }

  // Where the picture will lie once the stage knows it; until then fitted to the stage by its own
  // shape.
  function placeStandIn() {
    if (standIn.hidden) return;
    if (standInPlaced) {
      standIn.style.width = image.style.width;
      standIn.style.height = image.style.height;
      standIn.style.transform = image.style.transform;
      return;
    }
    const sw = stageEl.clientWidth;
    const sh = stageEl.clientHeight;
    const s = Math.min(sw / (standIn.width || 1), sh / (standIn.height || 1));
    const w = (standIn.width || 1) * s;
    const h = (standIn.height || 1) * s;
    standIn.style.width = w + "px";
    standIn.style.height = h + "px";
    standIn.style.transform = "translate(" + (sw - w) / 2 + "px," + (sh - h) / 2 + "px)";
  }

  // The sign: in the stage's corner while the view's tiles come, or the picture over its
  // thumbnail; in the middle while nothing of the picture is on the stage yet. Never over what
  // the page says of a picture it cannot show.
  function updateSign() {
    const tilesComing = tiles.state === "coming";
    // Before the first file is known, its picture is coming all the same.
    const pictureComing = !pictureSettled;
    coming.hidden = !(tilesComing || pictureComing) || document.body.dataset.state === "error";
    if (coming.hidden) {
      coming.classList.remove("at-once");
      return;
    }
    const nothing = !pictureSettled && standIn.hidden && tiles.canvas.hidden;
    coming.classList.toggle("alone", nothing);
    // Once something of the picture is on the stage the first sign has done its part.
    if (!nothing) coming.classList.remove("at-once");
    coming.querySelector(".what").textContent = tilesComing && !nothing ? "Sharpening…" : "Loading…";
  }

  // A zoom asked before the picture's size is known (a key pressed while the program shows the
  // start's picture in the page's place, before the page has read its header, or just after a
  // walk, while the stage still holds the size of the picture before) is kept and made once the
  // picture is on the stage, rather than made on the picture before and lost: `1` then still
  // shows 1:1.
  let zoomsAsked = [];
  let stageKnown = false;  // the stage holds the shown file's picture
  const zoomStageTo = stage.zoomTo.bind(stage);
  const zoomStageBy = stage.zoomBy.bind(stage);
  const fitStage = stage.fit.bind(stage);
  stage.zoomTo = function (next, px, py) {
    if (stageKnown) zoomStageTo(next, px, py);
    else zoomsAsked.push(function () { zoomStageTo(next, px, py); });
  };
  stage.zoomBy = function (factor, px, py) {
    if (stageKnown) zoomStageBy(factor, px, py);
    else zoomsAsked.push(function () { zoomStageBy(factor, px, py); });
  };
  stage.fit = function () {
    zoomsAsked = [];
    fitStage();
  };
  function makeZoomsAsked() {
    const asked = zoomsAsked;
    zoomsAsked = [];
    for (const zoom of asked) zoom();
  }

  // Nothing of the picture shows then: not the last one, not the browser's broken-image frame.
  function showFailure(text) {
    image.removeAttribute("src");
    image.style.visibility = "hidden";
    dropStandIn();
    pictureSettled = true;
    settle("error", text);
    updateSign();
  }

  // The start shows its file before the folder around it is listed; what the page says of the
  // picture waits for the walk, so Previous and Next are right once it says it.
  let walkKnown = Promise.resolve();
  function settle(state, text) {
    walkKnown.then(function () { P.setState(state, text); });
  }

  async function explain(path, headerRead, failure) {
    showFailure(P.unreadableText(path, await P.fileExists(path), headerRead, failure));
  }

  function fitScaleOf(info) {
    const dpr = window.devicePixelRatio || 1;
    const w = info.orientedWidth || info.width;
    const h = info.orientedHeight || info.height;
    return Math.min(1, (stageEl.clientWidth * dpr) / w, (stageEl.clientHeight * dpr) / h);
  }

  // ---- Looking ahead ------------------------------------------------------------------------------

  // The walk's neighbours, asked for before the key that shows them: path -> { info, url, picture,
  // stamp, controller }. Only what the next key can show is kept; the rest is aborted.
  const ahead = new Map();
  let walkDirection = "next";

  function askAhead(path) {
    if (ahead.has(path)) return;
    const controller = new AbortController();
    const signal = controller.signal;
    const entry = { url: null, controller: controller, ready: false, standIn: null, standInGone: false };
    // The thumbnail first: it is on the stage from the first moment the walk comes to the file.
    cachedThumbnail(path, signal).then(function (element) {
      if (!element) return;
      if (entry.standInGone) {
        freeCanvas(element);
        return;
      }
      entry.standIn = element;
      document.body.dataset.aheadThumbnails = String([...ahead.values()].filter(function (e) { return e.standIn; }).length);
    });
    entry.stamp = stampOf(path);
    entry.info = imageInfo(path, 0, signal);
    entry.picture = entry.info.then(function (info) {
      if (isAnimated(path, info)) throw new Error("shown as it is");
      entry.url = pictureUrl(path, info, madeSize(info, fitScaleOf(info)));
      return P.fetchPicture(entry.url, signal);
    }).then(function (picture) {
      const decoded = new Image();
      decoded.src = picture.src;
      picture.decoded = decoded;
      return decoded.decode().then(function () { return picture; }, function () { return picture; });
    });
    entry.picture.then(function () {
      entry.ready = true;
      document.body.dataset.ahead = String([...ahead.values()].filter(function (e) { return e.ready; }).length);
    }, function () {});
    entry.info.catch(function () {});
    ahead.set(path, entry);
  }

  // What was asked for `path` ahead, once its header came and the file has not changed since:
  // { info, url, picture (a promise, perhaps still being read), controller }; null otherwise (the
  // file is then read as without the look ahead). Never waits for the picture itself: a slow one
  // comes when it is read, and a key meanwhile walks on.
  async function takeAhead(path) {
    const entry = ahead.get(path);
    if (!entry) return null;
    ahead.delete(path);
    letGoStandIn(entry);
    try {
      const info = await entry.info;
      const before = await entry.stamp;
      if (before !== null && before === (await stampOf(path))) {
        return { info: info, url: entry.url, picture: entry.picture, controller: entry.controller, ready: entry.ready };
      }
    } catch (e) {
      // read anew below
    }
    letGo(entry);
    return null;
  }

  // The neighbours are not asked for while the view's own tiles come (on a large picture both are
  // long reads): the tiles come first, the look ahead once they came (for the file still shown).
  let lookLater = null;
  function lookAround() {
    lookLater = tiles.state === "coming" ? view.current : null;
    if (lookLater) return;
    const current = view.current;
    if (!current || view.folder === null) return;
    const at = view.names.indexOf(P.fileName(current.path));
    if (at < 0) return;
    const on = walkDirection === "next" ? 1 : -1;
    const wanted = [at + on, at - on, at + 2 * on]
      .filter(function (i) { return i >= 0 && i < view.names.length; })
      .map(function (i) { return P.joinPath(view.folder, view.names[i]); });
    for (const [path, entry] of ahead) {
      if (wanted.indexOf(path) < 0) {
        ahead.delete(path);
        letGo(entry);
      }
    }
    wanted.forEach(askAhead);
  }

  // ---- Showing ------------------------------------------------------------------------------------

  let renderCount = 0;
  let renderCame = false;  // a picture (or its failure) came: the look ahead may start
  let madeWidth = 0;   // the width the shown picture was made at
  let pictureFailed = false;  // the current picture could not be read: no tiles of it are asked

  // Fetches the picture of the current file at the size its scale needs and shows it.
  function render(early) {
    const current = view.current;
    if (!current || !current.info) return;
    const info = current.info;
    const shown = current;
    const turn = ++renderCount;
    pictureFailed = false;
    let picture;
    let size = null;
    if (isAnimated(current.path, info) && !current.page) {
      if (early) {
        letGo(early);
        current.controller = new AbortController();
      }
      picture = Promise.resolve({ src: base + "/localfile?path=" + encodeURIComponent(current.path), warning: "",
        own: true });
    } else {
      size = madeSize(info, stage.effective);
      const url = pictureUrl(current.path, info, size, current.page);
      if (early && early.url === url) {
        picture = early.picture;
      } else {
        if (early) {
          letGo(early);
          current.controller = new AbortController();
        }
        picture = P.fetchPicture(url, current.controller.signal);
      }
    }
    P.setState("loading", "");
    const damaged = function (failure) {
      if (view.current !== shown || turn !== renderCount) return;
      pictureFailed = true;
      followView();
      explain(shown.path, true, failure);
    };
    // The neighbours are asked for once the shown picture is painted (or cannot be): their reads
    // would otherwise take the processors from its paint. (A window out of sight paints no frame:
    // a timer stands in.)
    const lookOncePainted = function () {
      if (view.current !== shown || turn !== renderCount) return;
      let asked = false;
      const ask = function () {
        if (asked) return;
        asked = true;
        if (view.current === shown) lookAround();
      };
      requestAnimationFrame(function () { setTimeout(ask, 0); });
      setTimeout(ask, 100);
    };
    picture.then(function (picture) {
      if (view.current !== shown || turn !== renderCount) {
        if (!picture.own) URL.revokeObjectURL(picture.src);
        return;
      }
      image.onload = function () {
        document.body.dataset.width = String(info.orientedWidth || info.width);
        document.body.dataset.height = String(info.orientedHeight || info.height);
        madeWidth = size ? size.width : (info.orientedWidth || info.width);
        dropStandIn();
        pictureSettled = true;
        followView();
        settle("loaded", picture.warning ? P.partlyReadText(shown.path) : detailFailure);
        updateSign();
        lookOncePainted();
      };
      image.onerror = function (failure) {
        damaged(failure);
        lookOncePainted();
      };
      image.style.visibility = "";
      const before = image.src;
      if (picture.own) image.src = picture.src;
      else P.showPicture(image, picture.src);
      if (image.src === before) lookOncePainted();  // the same picture again: no load to wait for
      renderCame = true;
    }, function (failure) {
      damaged(failure);
      renderCame = true;
      if (view.current === shown && turn === renderCount) lookAround();
    });
  }

  // After a zoom, a sharper picture once the zooming stops, when the shown one has too few pixels.
  let sharpenTimer = 0;
  function scheduleSharpen() {
    clearTimeout(sharpenTimer);
    sharpenTimer = setTimeout(function () {
      const current = view.current;
      if (!current || !current.info || isAnimated(current.path, current.info)) return;
      // A large picture zoomed shows its detail in tiles over the fitted picture: it is never
      // made whole at the zoom's scale.
      if (stage.scale !== null && stage.width * stage.height > WHOLE_UP_TO) return;
      if (madeSize(current.info, stage.effective).width > madeWidth) render();
    }, 150);
  }

  function updateWalk() {
    const current = view.current;
    const near = current ? P.neighbours(view.names, P.fileName(current.path)) : { previous: null, next: null };
    const prev = document.getElementById("previous");
    const next = document.getElementById("next");
    prev.hidden = next.hidden = view.folder === null || view.names.length < 2;
    prev.disabled = !near.previous;
    next.disabled = !near.next;
    const at = current ? view.names.indexOf(P.fileName(current.path)) : -1;
    document.getElementById("position").textContent =
      at >= 0 && view.names.length ? (at + 1) + " / " + view.names.length : "";
  }

  function updatePages() {
    const current = view.current;
    const pages = document.getElementById("pages");
    const many = current && current.pages > 1 && !(current.info && isAnimated(current.path, current.info));
    pages.hidden = !many;
    if (many) pages.textContent = "page " + (current.page + 1) + " / " + current.pages;
  }

  // Shows `path`; a file that cannot be shown says why, and the walk goes on from it. `asked`:
  // the promise of its header already asked for. The name and the position change at once; the
  // picture comes when it is read, and what is still being read of the file left is let go.
  let shownCount = 0;
  async function show(path, asked) {
    const turn = ++shownCount;
    const left = view.current;
    if (left && left.controller) left.controller.abort();
    const entry = ahead.get(path);
    view.current = { path: path, info: null, page: 0, pages: 1, controller: new AbortController() };
    // A zoom asked for the file walked past is not made on this one.
    if (left) zoomsAsked = [];
    detailFailure = "";
    stageKnown = false;
    showName(document.getElementById("name"), P.fileName(path));
    setTitle(P.windowTitle("view", path));
    document.body.dataset.file = path;
    // The address names the file shown: the program takes the window for that file's (a later
    // start of the file raises it, of the file left opens a viewer of its own).
    history.replaceState(null, "", "viewer.w?file=" + P.encodePath(path));
    updateWalk();
    updatePages();
    madeWidth = 0;
    followView();
    // The picture before stays on the stage only while the new one is ready to take its place;
    // its thumbnail stands in meanwhile.
    const makeRoom = function () {
      image.style.visibility = "hidden";
      P.setState("loading", "");
      if (!standInOf || standInOf.path !== path) askStandIn(path);
      pictureSettled = false;
      updateSign();
    };
    if (!entry || !entry.ready) makeRoom();
    else dropStandIn();
    const early = await takeAhead(path);
    if (turn !== shownCount) {
      if (early) letGo(early);
      return;
    }
    if (!early) makeRoom();
    if (early) view.current.controller = early.controller;
    let info = early ? early.info : null;
    // A header the codec library read but refused (it claims more picture than the file holds)
    // belongs to a damaged file, not to one of another kind.
    let headerRead = false;
    let failure = null;
    if (!info) {
      try {
        info = await (asked || imageInfo(path, 0, view.current.controller.signal));
      } catch (e) {
        info = null;
        headerRead = P.headerRefused(e);
        failure = e;
      }
    }
    if (turn !== shownCount) return;
    if (!info) {
      zoomsAsked = [];
      await explain(path, headerRead, failure);
      if (turn === shownCount) lookAround();
      return;
    }
    view.current.info = info;
    view.current.pages = Math.max(1, Number(info.subimages) || 1);
    updatePages();
    stage.reset(info.orientedWidth || info.width, info.orientedHeight || info.height);
    stageKnown = true;
    standInPlaced = true;
    placeStandIn();
    // The fitted picture is asked for first: a large picture zoomed shows its detail in tiles over
    // it, and is never made whole.
    render(early);
    makeZoomsAsked();
    for (const told of view.onShown) told(path);
  }

  // Another image of a file of several (TIFF pages, ICO sizes).
  async function showPage(page) {
    const current = view.current;
    if (!current || !current.info || page < 0 || page >= current.pages || page === current.page) return;
    let info;
    try {
      info = await imageInfo(current.path, page);
    } catch (e) {
      return;
    }
    if (view.current !== current) return;
    current.page = page;
    current.info = Object.assign({}, info, { subimages: current.pages });
    updatePages();
    madeWidth = 0;
    detailFailure = "";
    stage.reset(info.orientedWidth || info.width, info.orientedHeight || info.height);
    render();
  }

  async function start() {
    const file = P.fileFromAddress(location.href);
    if (!file) {
      showFailure("No file was given.");
      return;
    }
    const header = imageInfo(file, 0);
    header.catch(function () {}); // answered where it is awaited
    const around = listFolder(P.folderOf(file));
    const given = listFolder(file);
    // A file the codec library reads (never a folder) is shown at once: a large folder is listed
    // meanwhile, and the walk comes with it.
    if (await header.then(function () { return true; }, function () { return false; })) {
      given.catch(function () {});
      // The file the viewer was opened on (from the grid, the command line, Open… or a drop),
      // not the ones walked to.
      addRecent("recentFiles", file).catch(function () {});
      walkKnown = around.then(function (listed) {
        takeWalk(file, listed);
        updateWalk();
        // The neighbours are asked for once the picture came, never before it.
        if (renderCame) lookAround();
      }, function () {});
      await show(file, header);
      return;
    }
    const inside = await given;
    if (inside !== null) {
      view.folder = file;
      view.names = inside;
      if (!view.names.length) {
        showFailure("The folder holds no images.");
        updateWalk();
        return;
      }
      await show(P.joinPath(view.folder, view.names[0]));
      return;
    }
    takeWalk(file, await around);
    await show(file, header);
  }

  // The walk through the folder of the file the viewer started on.
  function takeWalk(file, listed) {
    if (listed === null) return;
    view.folder = P.folderOf(file);
    view.names = listed;
    // A file of a kind the walk does not list is still shown, in its place by name.
    if (listed.indexOf(P.fileName(file)) < 0) view.names = [];
  }

  // Walks to "previous", "next", "first" or "last".
  function step(which) {
    const current = view.current;
    if (!current || view.folder === null || !view.names.length) return;
    let name = null;
    if (which === "first") name = view.names[0];
    else if (which === "last") name = view.names[view.names.length - 1];
    else name = P.neighbours(view.names, P.fileName(current.path))[which];
    if (name && P.joinPath(view.folder, name) !== current.path) {
      walkDirection = which === "previous" || which === "last" ? "previous" : "next";
      show(P.joinPath(view.folder, name));
    }
  }

  // After the shown file went to the trash: the next one (else the one before) is shown.
  function forget(path) {
    const at = view.names.indexOf(P.fileName(path));
    if (at < 0) return;
    view.names.splice(at, 1);
    if (!view.names.length) {
      showFailure("The folder holds no more images.");
      updateWalk();
      return;
    }
    show(P.joinPath(view.folder, view.names[Math.min(at, view.names.length - 1)]));
  }

  function wireButtons() {
    document.getElementById("previous").onclick = function () { step("previous"); };
    document.getElementById("next").onclick = function () { step("next"); };
    document.getElementById("fit").onclick = function () { stage.fit(); };
    document.getElementById("actual").onclick = function () { stage.zoomTo(1); };
    document.getElementById("zoomIn").onclick = function () { stage.zoomBy(1.25); };
    document.getElementById("zoomOut").onclick = function () { stage.zoomBy(1 / 1.25); };
    let resizeTimer = 0;
    window.addEventListener("resize", function () {
      stage.place();
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(scheduleSharpen, 150);
    });
    acceptDrops(function (paths) {
      location.href = "viewer.w?file=" + P.encodePath(paths[0]);
    });
  }

  wireButtons();
  return {
    stage: stage,
    // The file shown ({ path, info, page, pages }), null before the first.
    get current() { return view.current; },
    // The folder walked, null when the file is shown alone.
    get folder() { return view.folder; },
    // `told(path)` is told of each file shown.
    onShown(told) { view.onShown.push(told); },
    start: start,
    show: show,
    showPage: showPage,
    step: step,
    forget: forget,
  };
}
