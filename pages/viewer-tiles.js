// The viewer's tiles: past what its fitted picture holds, a large picture is shown as the part its
// window shows, at the zoom's own scale, in tiles read as regions of the file. The tiles made at
// every scale seen are kept, within a bound (a pyramid of what was seen, in effect): while the
// view's own tiles come, those of other scales stand in for them, finer ones shrunk and coarser
// ones enlarged, and the fitted picture under them all shows only where none of them is.
//
// The first half is page-free (the arithmetic of a view and its tiles, and the set of tiles kept,
// asked and let go, which reaches the program only through the functions it is given); the layer
// at the end draws them on a canvas over the stage's picture.

// A tile's side in device pixels at its scale.
export const TILE = 512;
// Pictures up to this many pixels are zoomed whole below 1:1, as their fitted picture is made.
export const WHOLE_UP_TO = 24e6;
// Regions asked of the program at once.
export const IN_FLIGHT = 4;
// A zoom rests this long before its scale's tiles are asked.
const ZOOM_REST_MS = 120;

// The scale a view's tiles are made at: the zoom's own up to 1:1 (to six digits, so that zooms that
// come back to a scale find its tiles); past it the picture's own pixels, which the canvas enlarges
// as squares. All zooms past 1:1 share one set of tiles.
export function levelOf(scale) {
  return Math.min(1, Number(scale.toPrecision(6)));
}

// Whether a view of a `width` by `height` picture at `scale` is shown in tiles: on a picture
// larger than an ordinary one, past the scale its fitted picture was made at; on any picture from
// 1:1 on, where a person looks at its own pixels (a picture made whole is encoded for the page
// and is not them).
export function usesTiles(width, height, scale, fittedScale) {
  return (width * height > WHOLE_UP_TO && scale > fittedScale * 1.001) || scale >= 0.999;
}

// A tile's side in picture pixels at `level`.
export function tileSide(level) {
  return level >= 1 ? TILE : Math.max(1, Math.round(TILE / level));
}

// The region of tile (col, row) of a `width` by `height` picture at `level`, clipped to the
// picture, and the size it is made at (never larger than the region); null past the picture.
export function tileRect(width, height, level, col, row) {
  const side = tileSide(level);
  const left = col * side;
  const top = row * side;
  if (col < 0 || row < 0 || left >= width || top >= height) return null;
  const w = Math.min(side, width - left);
  const h = Math.min(side, height - top);
  const s = Math.min(1, level);
  return {
    left: left, top: top, width: w, height: h,
    outWidth: Math.max(1, Math.min(w, Math.round(w * s))),
    outHeight: Math.max(1, Math.min(h, Math.round(h * s))),
  };
}

// The part of the picture a view shows, in picture pixels, clipped to it. `view`: the picture's
// `width` and `height`, its top-left corner `x`, `y` on the stage and the stage's `stageWidth`,
// `stageHeight` (CSS pixels), `dpr`, and `scale` (device pixels per picture pixel).
export function viewRect(view) {
  const s = view.scale;
  const left = Math.max(0, (-view.x * view.dpr) / s);
  const top = Math.max(0, (-view.y * view.dpr) / s);
  const right = Math.min(view.width, ((view.stageWidth - view.x) * view.dpr) / s);
  const bottom = Math.min(view.height, ((view.stageHeight - view.y) * view.dpr) / s);
  return { left: left, top: top, right: Math.max(left, right), bottom: Math.max(top, bottom) };
}

export function tileKey(level, col, row) {
  return level + ":" + col + ":" + row;
}

// The tiles a view needs at `level`: those it shows, the nearest its middle first, then those of
// `ring` more around them; each { key, col, row }.
export function wantedTiles(view, level, ring) {
  const r = viewRect(view);
  if (r.right <= r.left || r.bottom <= r.top) return { visible: [], near: [] };
  const side = tileSide(level);
  const cols = Math.ceil(view.width / side);
  const rows = Math.ceil(view.height / side);
  const c0 = Math.floor(r.left / side);
  const r0 = Math.floor(r.top / side);
  const c1 = Math.min(cols - 1, Math.ceil(r.right / side) - 1);
  const r1 = Math.min(rows - 1, Math.ceil(r.bottom / side) - 1);
  const mx = (r.left + r.right) / 2;
  const my = (r.top + r.bottom) / 2;
  const visible = [];
  const near = [];
  const extra = ring === undefined ? 1 : ring;
  for (let row = Math.max(0, r0 - extra); row <= Math.min(rows - 1, r1 + extra); ++row) {
    for (let col = Math.max(0, c0 - extra); col <= Math.min(cols - 1, c1 + extra); ++col) {
      const tile = { key: tileKey(level, col, row), col: col, row: row,
        distance: Math.hypot((col + 0.5) * side - mx, (row + 0.5) * side - my) };
      (col >= c0 && col <= c1 && row >= r0 && row <= r1 ? visible : near).push(tile);
    }
  }
  const byDistance = function (a, b) { return a.distance - b.distance; };
  return { visible: visible.sort(byDistance), near: near.sort(byDistance) };
}

// Where a tile made at `level` lands on the stage's canvas, in device pixels: edges rounded so
// that neighbours meet without a seam, and at 1:1 each picture pixel on one device pixel.
export function placeOf(view, rect) {
  const ox = view.x * view.dpr;
  const oy = view.y * view.dpr;
  const s = view.scale;
  const x0 = Math.round(ox + rect.left * s);
  const y0 = Math.round(oy + rect.top * s);
  return {
    x: x0, y: y0,
    width: Math.round(ox + (rect.left + rect.width) * s) - x0,
    height: Math.round(oy + (rect.top + rect.height) * s) - y0,
  };
}

function overlaps(rect, r) {
  return rect.left < r.right && rect.left + rect.width > r.left && rect.top < r.bottom && rect.top + rect.height > r.top;
}

// How far a tile made at `level` is from what a view at `current` needs: its distance from the
// view's part of the picture `r` (in views: 0 where they overlap), plus its scale's distance from
// the view's (in halvings). The tiles kept past the bound are let go farthest first.
export function farness(rect, level, r, current) {
  const w = Math.max(1, r.right - r.left);
  const h = Math.max(1, r.bottom - r.top);
  const dx = Math.max(0, r.left - (rect.left + rect.width), rect.left - r.right) / w;
  const dy = Math.max(0, r.top - (rect.top + rect.height), rect.top - r.bottom) / h;
  return Math.hypot(dx, dy) + Math.abs(Math.log2(level / current));
}

// The order tiles of other scales are drawn in under a view at `current`, bottom first: the coarser
// ones (the coarsest lowest), then the finer ones over them (the finest lowest: the nearest the
// view's scale shrinks best).
export function standInOrder(current) {
  return function (a, b) {
    const ca = a.level < current;
    const cb = b.level < current;
    if (ca !== cb) return ca ? -1 : 1;
    return ca ? a.level - b.level : b.level - a.level;
  };
}

// The bytes of tile pixels kept for a stage of `width` by `height` device pixels: the tiles of the
// view's scale and of the scales seen before, so that a zoom back, or a zoom on through them, has
// something sharper than the fitted picture at once; on a large screen no more than a few of its
// views (the view's own tiles are kept whatever the bound).
export const KEEP_SCREENS = 24;
export const KEEP_LEAST = 96 * 1024 * 1024;
export const KEEP_MOST = 256 * 1024 * 1024;
export function keepBytesFor(width, height) {
  return Math.min(KEEP_MOST, Math.max(KEEP_LEAST, KEEP_SCREENS * width * height * 4));
}

// The tiles of one picture, of every scale seen: asks those a view needs at its own scale (a few
// at once, the middle first), aborts a read whose tile the view no longer needs (it left the view
// and its ring, or the view left its scale), and keeps what was made, of every scale, up to a
// bound of bytes, letting go of the farthest first. While the view's own tiles come, those of
// other scales stand in for them, and the fitted picture only where none is. `io`:
//   read(rect, signal)  a promise of the tile's picture (the rect as tileRect makes it);
//   release(picture)    lets go of a picture read;
//   changed()           the tiles to draw changed;
//   failed(error)       a tile could not be read (once a scale).
// `options`: { limit (reads at once), keepBytes } (a number alone is the limit).
export class TileSet {
  constructor(io, options) {
    const o = typeof options === "number" ? { limit: options } : options || {};
    this.io = io;
    this.limit = o.limit || IN_FLIGHT;
    this.keepBytes = o.keepBytes || KEEP_LEAST;
    this.width = 0;
    this.height = 0;
    this.level = null;        // the scale of the view's own tiles
    this.tiles = new Map();   // key -> { key, level, col, row, rect, state: "waiting" | "asked" | "ready" | "failed", picture, bytes, controller }
    this.wanted = [];         // the keys of the view's scale wanted, in the order they are asked
    this.visibleKeys = [];    // those of them the view shows
    this.asked = false;       // the view's scale was asked (not only zoomed through)
    this.active = false;      // tiles are shown
    this.view = null;
    this.told = false;
  }

  // A new picture (or none): everything of the last one is let go.
  setPicture(width, height) {
    this.clear();
    this.width = width;
    this.height = height;
  }

  // Lets go of every tile and aborts every read.
  clear() {
    for (const tile of this.tiles.values()) this.drop(tile);
    this.tiles.clear();
    this.level = null;
    this.wanted = [];
    this.visibleKeys = [];
    this.asked = false;
    this.active = false;
    this.view = null;
    this.told = false;
  }

  get inFlight() {
    let n = 0;
    for (const tile of this.tiles.values()) if (tile.state === "asked") ++n;
    return n;
  }

  // The bytes of the pixels of the tiles kept.
  get bytes() {
    let n = 0;
    for (const tile of this.tiles.values()) if (tile.state === "ready") n += tile.bytes;
    return n;
  }

  drop(tile) {
    if (tile.controller) tile.controller.abort();
    tile.controller = null;
    if (tile.picture) this.io.release(tile.picture);
    tile.picture = null;
    tile.state = "dropped";
  }

  remove(tile) {
    this.drop(tile);
    this.tiles.delete(tile.key);
  }

  // Every tile not made yet goes, its read aborted; `keep(tile)` spares those it is true of.
  removeUnmade(keep) {
    for (const tile of [...this.tiles.values()]) {
      if (tile.state !== "ready" && !(keep && keep(tile))) this.remove(tile);
    }
  }

  // The view changed (see viewRect; `active` false: no tiles are shown, and none is read, but
  // those made stay for the next zoom). `asking` false while a zoom goes on: the view is followed
  // and reads of a scale it left stop, but its new scale's tiles wait to be asked.
  update(view, asking) {
    if (!this.width || !this.height) return;
    const v = Object.assign({}, view, { width: this.width, height: this.height });
    this.view = v;
    if (!view.active) {
      if (this.active || this.inFlight) this.io.changed();
      this.active = false;
      this.removeUnmade();
      this.wanted = [];
      this.visibleKeys = [];
      this.asked = false;
      this.letGo();
      return;
    }
    this.active = true;
    const level = levelOf(v.scale);
    if (level !== this.level) {
      // A scale zoomed past: its reads stop, and what it made stands in for the new one's tiles.
      this.removeUnmade();
      this.level = level;
      this.wanted = [];
      this.visibleKeys = [];
      this.asked = false;
      this.told = false;
    }
    if (asking !== false) {
      const wanted = wantedTiles(v, level, 1);
      const order = wanted.visible.concat(wanted.near);
      const keys = new Set(order.map(function (t) { return t.key; }));
      this.removeUnmade(function (tile) { return keys.has(tile.key); });
      for (const t of order) {
        if (!this.tiles.has(t.key)) {
          this.tiles.set(t.key, { key: t.key, level: level, col: t.col, row: t.row,
            rect: tileRect(this.width, this.height, level, t.col, t.row),
            state: "waiting", picture: null, bytes: 0, controller: null });
        }
      }
      this.wanted = order.map(function (t) { return t.key; });
      this.visibleKeys = wanted.visible.map(function (t) { return t.key; });
      this.asked = true;
      this.ask();
    }
    if (this.letGo()) this.io.changed();
  }

  // Past the bound, the tiles made that the view's scale does not want go, the farthest first.
  letGo() {
    let total = this.bytes;
    if (total <= this.keepBytes) return false;
    const wanted = new Set(this.active ? this.wanted : []);
    const r = this.view ? viewRect(this.view) : { left: 0, top: 0, right: this.width, bottom: this.height };
    const current = this.level || 1;
    const candidates = [];
    for (const tile of this.tiles.values()) {
      if (tile.state === "ready" && !wanted.has(tile.key)) {
        candidates.push({ tile: tile, far: farness(tile.rect, tile.level, r, current) });
      }
    }
    candidates.sort(function (a, b) { return b.far - a.far; });
    let dropped = false;
    for (const c of candidates) {
      if (total <= this.keepBytes) break;
      total -= c.tile.bytes;
      this.remove(c.tile);
      dropped = true;
    }
    return dropped;
  }

  ask() {
    let flying = this.inFlight;
    for (const key of this.wanted) {
      if (flying >= this.limit) return;
      const tile = this.tiles.get(key);
      if (!tile || tile.state !== "waiting") continue;
      this.start(tile);
      ++flying;
    }
  }

  start(tile) {
    const controller = new AbortController();
    tile.controller = controller;
    tile.state = "asked";
    this.io.read(tile.rect, controller.signal).then((picture) => {
      if (tile.state !== "asked" || this.tiles.get(tile.key) !== tile) {
        this.io.release(picture);
        return;
      }
      tile.controller = null;
      tile.picture = picture;
      const w = picture && picture.width > 0 ? picture.width : tile.rect.outWidth;
      const h = picture && picture.height > 0 ? picture.height : tile.rect.outHeight;
      tile.bytes = w * h * 4;
      tile.state = "ready";
      this.letGo();
      this.io.changed();
      this.ask();
    }, (error) => {
      if (tile.state !== "asked" || this.tiles.get(tile.key) !== tile) return;
      tile.controller = null;
      tile.state = "failed";
      if (!this.told && tile.level === this.level) {
        this.told = true;
        this.io.failed(error);
      }
      this.io.changed();
      this.ask();
    });
  }

  // Every tile the view shows has come at the view's own scale.
  get complete() {
    return this.active && this.asked && this.visibleKeys.every((key) => {
      const tile = this.tiles.get(key);
      return tile && tile.state === "ready";
    });
  }

  // "" when no tiles are shown; "coming" while a tile the view shows is still to come (or the
  // view's scale is still to be asked); "complete" once all came; "failed" when none is coming
  // and some could not be read.
  get state() {
    if (!this.active) return "";
    if (!this.asked) return "coming";
    let failed = false;
    for (const key of this.visibleKeys) {
      const tile = this.tiles.get(key);
      if (!tile || tile.state === "waiting" || tile.state === "asked") return "coming";
      failed = failed || tile.state === "failed";
    }
    return failed ? "failed" : "complete";
  }

  // Whether the view's own tiles over the part of `rect` the view shows have all come (a tile of
  // another scale there is then hidden under them).
  coveredAt(rect, r) {
    const side = tileSide(this.level);
    const left = Math.max(rect.left, r.left);
    const top = Math.max(rect.top, r.top);
    const right = Math.min(rect.left + rect.width, r.right);
    const bottom = Math.min(rect.top + rect.height, r.bottom);
    for (let row = Math.floor(top / side); row * side < bottom; ++row) {
      for (let col = Math.floor(left / side); col * side < right; ++col) {
        const tile = this.tiles.get(tileKey(this.level, col, row));
        if (!tile || tile.state !== "ready") return false;
      }
    }
    return true;
  }

  // What to draw, bottom first, where the last view updated places it: the tiles of other scales
  // that stand in where the view's own have not come, then the view's own.
  // { picture, rect, level, place, enlarged, squares, standIn }: `enlarged` drawn larger than
  // the pixels it was made with, `squares` one of the picture's own pixels so (past 1:1), which
  // shows as a square rather than smoothed.
  drawn() {
    const v = this.view;
    if (!v || !this.active || this.level === null) return [];
    const level = this.level;
    const r = viewRect(v);
    const own = [];
    const others = [];
    for (const tile of this.tiles.values()) {
      if (tile.state !== "ready" || !overlaps(tile.rect, r)) continue;
      (tile.level === level ? own : others).push(tile);
    }
    let list = own;
    if (others.length && !this.complete) {
      list = others.filter((tile) => !this.coveredAt(tile.rect, r)).sort(standInOrder(level)).concat(own);
    }
    return list.map(function (tile) {
      const place = placeOf(v, tile.rect);
      // Enlarged past the pixels the tile was made with (its picture's own width when it has one).
      const made = tile.picture && tile.picture.width > 0 ? tile.picture.width : tile.rect.outWidth;
      const enlarged = place.width > made;
      return { picture: tile.picture, rect: tile.rect, level: tile.level, place: place, enlarged: enlarged,
        squares: enlarged && tile.level >= 1, standIn: tile.level !== level };
    });
  }
}

// ---- On the page --------------------------------------------------------------------------------

// The address of a region of `path` (its image `page`) made at the tile's out size.
export function regionUrl(base, path, page, rect) {
  return base + "/getimage?action=getregion&path=" + encodeURIComponent(path) + "&subimage=" + (page || 0) +
    "&left=" + rect.left + "&top=" + rect.top + "&width=" + rect.width + "&height=" + rect.height +
    "&outwidth=" + rect.outWidth + "&outheight=" + rect.outHeight + "&fixorientation=1";
}

// The size a region read makes of `rect` (the program's rule): the out size asked, or when it is
// larger than the region, the largest of the asked aspect that fits inside the region.
export function madeSizeOf(rect) {
  let w = rect.outWidth;
  let h = rect.outHeight;
  if (w > rect.width || h > rect.height) {
    const s = Math.min(rect.width / w, rect.height / h);
    w = Math.min(rect.width, Math.max(1, Math.round(w * s)));
    h = Math.min(rect.height, Math.max(1, Math.round(h * s)));
  }
  return { width: w, height: h };
}

// The size of the RGBA pixels a region answered: the size its headers name, else the size the
// program makes of the rect asked (its headers unreadable); null when the bytes fit neither.
export function answeredSize(headers, bytes, rect) {
  const w = Number(headers && headers.get && headers.get("x-image-width"));
  const h = Number(headers && headers.get && headers.get("x-image-height"));
  if (w > 0 && h > 0 && w * h * 4 === bytes) return { width: w, height: h };
  const made = madeSizeOf(rect);
  if (made.width * made.height * 4 === bytes) return made;
  return null;
}

// The canvas over the stage's picture that the tiles are drawn on. `P` the pages' helpers,
// `base` the program's address; `failed(text)` is told when a tile could not be read,
// `stateChanged(state)` when the tiles' state (TileSet's `state`) changed, or the canvas came or
// went.
export class TileLayer {
  constructor(stageEl, before, P, base, failed, stateChanged) {
    this.stageEl = stageEl;
    this.P = P;
    this.base = base;
    this.path = null;
    this.page = 0;
    const canvas = document.createElement("canvas");
    canvas.id = "tiles";
    canvas.style.cssText = "position:absolute;left:0;top:0;pointer-events:none;";
    // Shown once it has tiles to show (draw()): until then nothing of the picture is on the stage.
    canvas.hidden = true;
    stageEl.insertBefore(canvas, before);
    this.canvas = canvas;
    this.frame = 0;
    this.resting = 0;
    this.state = "";
    this.shown = false;
    this.stateChanged = stateChanged || function () {};
    this.set = new TileSet({
      read: (rect, signal) => this.read(rect, signal),
      release: function (picture) { picture.close(); },
      changed: () => this.redraw(),
      failed: (error) => {
        failed(String(error && error.message || error));
        this.redraw();
      },
    });
    this.view = null;
  }

  // The picture the tiles are of (null: none).
  setPicture(path, page, width, height) {
    clearTimeout(this.resting);
    this.resting = 0;
    this.path = path;
    this.page = page || 0;
    this.set.setPicture(path ? width : 0, path ? height : 0);
    this.redraw();
  }

  async read(rect, signal) {
    const response = await fetch(regionUrl(this.base, this.path, this.page, rect), { signal: signal, cache: "no-store" });
    if (!response.ok) throw new Error(await this.P.failureText(response));
    const bytes = await response.arrayBuffer();
    const size = answeredSize(response.headers, bytes.byteLength, rect);
    if (!size) throw new Error("The region came in a size not asked for.");
    return createImageBitmap(new ImageData(new Uint8ClampedArray(bytes), size.width, size.height));
  }

  // The stage's view changed: `view` as TileSet.update takes it. While a zoom goes on, the tiles
  // made are drawn where it puts them; the new scale is asked once it rests.
  update(view) {
    this.view = view;
    this.set.keepBytes = keepBytesFor(view.stageWidth * view.dpr, view.stageHeight * view.dpr);
    const rezoom = view.active && this.set.active && levelOf(view.scale) !== this.set.level;
    if (view.active && (rezoom || this.resting)) {
      clearTimeout(this.resting);
      this.set.update(view, false);
      this.resting = setTimeout(() => {
        this.resting = 0;
        this.set.update(this.view);
        this.redraw();
      }, ZOOM_REST_MS);
    } else {
      clearTimeout(this.resting);
      this.resting = 0;
      this.set.update(view);
    }
    this.noteState(!this.canvas.hidden);
    this.redraw();
  }

  // Tells of the tiles' state where it changed (`shown`: the canvas shows tiles).
  noteState(shown) {
    const state = this.set.state;
    // For those who watch the page, and for the sign that the view's tiles are coming.
    document.body.dataset.tiles = state;
    if (state !== this.state || shown !== this.shown) {
      this.state = state;
      this.shown = shown;
      this.stateChanged(state);
    }
  }

  // Draws once before the next frame.
  redraw() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  draw() {
    const canvas = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = this.stageEl.clientWidth;
    const h = this.stageEl.clientHeight;
    const cw = Math.max(1, Math.round(w * dpr));
    const ch = Math.max(1, Math.round(h * dpr));
    const list = this.view && this.view.active ? this.set.drawn() : [];
    canvas.hidden = !list.length;
    this.noteState(!canvas.hidden);
    if (!list.length) {
      // Nothing to draw: the canvas holds no pixels meanwhile.
      if (canvas.width !== 1) canvas.width = canvas.height = 1;
      return;
    }
    if (canvas.width !== cw || canvas.height !== ch) {
      canvas.width = cw;
      canvas.height = ch;
    }
    canvas.style.width = w + "px";
    canvas.style.height = h + "px";
    const g = canvas.getContext("2d");
    g.clearRect(0, 0, cw, ch);
    for (const d of list) {
      const p = d.place;
      if (p.x >= cw || p.y >= ch || p.x + p.width <= 0 || p.y + p.height <= 0) continue;
      // Past 1:1 a picture pixel shows as a square; a tile of another scale standing in is
      // smoothed, and one shrunk a good deal is smoothed with care.
      g.imageSmoothingEnabled = !d.squares;
      g.imageSmoothingQuality = d.standIn && p.width * 1.5 < d.picture.width ? "high" : "low";
      g.drawImage(d.picture, p.x, p.y, p.width, p.height);
    }
  }
}
