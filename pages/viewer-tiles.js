// The viewer's tiles: past what its fitted picture holds, a large picture is shown as the part its
// window shows, at the zoom's own scale, in tiles read as regions of the file. The tiles of the
// view and one ring around it are kept; the rest are let go. The fitted picture stays under them
// until they come, and after a zoom the tiles of the scale before stay drawn until the new ones
// have come.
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

// The scale a view's tiles are made at: the zoom's own up to 1:1; past it the picture's own pixels,
// which the canvas enlarges as squares. All zooms past 1:1 share one set of tiles.
export function levelOf(scale) {
  return Math.min(1, scale);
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

// The tiles of one picture: asks those a view needs (a few at once, the view's first), keeps
// them and one ring, lets go of the rest, and aborts a read whose tile left. `io`:
//   read(rect, signal)  a promise of the tile's picture (the rect as tileRect makes it);
//   release(picture)    lets go of a picture read;
//   changed()           the tiles to draw changed;
//   failed(error)       a tile could not be read (once a scale).
export class TileSet {
  constructor(io, limit) {
    this.io = io;
    this.limit = limit || IN_FLIGHT;
    this.width = 0;
    this.height = 0;
    this.level = null;
    this.tiles = new Map();   // key -> { key, rect, state: "waiting" | "asked" | "ready" | "failed", picture, controller }
    this.under = [];          // the ready tiles of the scale before, drawn until the new ones came
    this.order = [];          // the keys wanted, in the order they are asked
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
    this.dropUnder();
    this.level = null;
    this.order = [];
    this.view = null;
    this.told = false;
  }

  get inFlight() {
    let n = 0;
    for (const tile of this.tiles.values()) if (tile.state === "asked") ++n;
    return n;
  }

  drop(tile) {
    if (tile.controller) tile.controller.abort();
    tile.controller = null;
    if (tile.picture) this.io.release(tile.picture);
    tile.picture = null;
    tile.state = "dropped";
  }

  dropUnder() {
    for (const tile of this.under) this.drop(tile);
    this.under = [];
  }

  // The view changed (see viewRect; `active` false: no tiles are shown).
  update(view) {
    if (!view.active || !this.width || !this.height) {
      if (this.tiles.size || this.under.length) {
        this.clear();
        this.io.changed();
      }
      return;
    }
    const v = Object.assign({}, view, { width: this.width, height: this.height });
    this.view = v;
    const level = levelOf(v.scale);
    if (level !== this.level) this.changeLevel(level, v);
    const wanted = wantedTiles(v, level, 1);
    const keys = new Set();
    this.order = wanted.visible.concat(wanted.near).map(function (t) { keys.add(t.key); return t; });
    this.visibleKeys = wanted.visible.map(function (t) { return t.key; });
    let dropped = false;
    for (const [key, tile] of this.tiles) {
      if (keys.has(key)) continue;
      dropped = dropped || tile.state === "ready";
      this.drop(tile);
      this.tiles.delete(key);
    }
    for (const t of this.order) {
      if (!this.tiles.has(t.key)) {
        this.tiles.set(t.key, { key: t.key, rect: tileRect(this.width, this.height, level, t.col, t.row),
          state: "waiting", picture: null, controller: null });
      }
    }
    const r = viewRect(v);
    const before = this.under.length;
    this.under = this.under.filter((tile) => {
      if (overlaps(tile.rect, r)) return true;
      this.drop(tile);
      return false;
    });
    this.settleUnder();
    this.ask();
    if (dropped || before !== this.under.length) this.io.changed();
  }

  // A new scale: the ready tiles of the last one the view still shows are drawn under the new
  // ones until those came (when none is ready, what was under stays).
  changeLevel(level, view) {
    const r = viewRect(view);
    const ready = [...this.tiles.values()].filter(function (t) { return t.state === "ready" && overlaps(t.rect, r); });
    for (const tile of this.tiles.values()) {
      if (ready.indexOf(tile) < 0) this.drop(tile);
    }
    if (ready.length) {
      this.dropUnder();
      this.under = ready;
    }
    this.tiles = new Map();
    this.level = level;
    this.told = false;
  }

  // Once every tile of the view has come (or failed), nothing is drawn under them.
  settleUnder() {
    if (!this.under.length || !this.visibleKeys) return;
    const done = this.visibleKeys.every((key) => {
      const tile = this.tiles.get(key);
      return tile && (tile.state === "ready" || tile.state === "failed");
    });
    if (done) {
      this.dropUnder();
      this.io.changed();
    }
  }

  ask() {
    let flying = this.inFlight;
    for (const t of this.order) {
      if (flying >= this.limit) return;
      const tile = this.tiles.get(t.key);
      if (!tile || tile.state !== "waiting") continue;
      this.start(tile);
      ++flying;
    }
  }

  start(tile) {
    const controller = new AbortController();
    tile.controller = controller;
    tile.state = "asked";
    const level = this.level;
    this.io.read(tile.rect, controller.signal).then((picture) => {
      if (tile.state !== "asked" || this.tiles.get(tile.key) !== tile) {
        this.io.release(picture);
        return;
      }
      tile.controller = null;
      tile.picture = picture;
      tile.state = "ready";
      this.io.changed();
      this.settleUnder();
      this.ask();
    }, (error) => {
      if (tile.state !== "asked" || this.tiles.get(tile.key) !== tile) return;
      tile.controller = null;
      tile.state = "failed";
      if (!this.told && level === this.level) {
        this.told = true;
        this.io.failed(error);
      }
      this.settleUnder();
      this.ask();
    });
  }

  // Every tile the view shows has come, and nothing of another scale is drawn under them.
  get complete() {
    return this.level !== null && !this.under.length && !!this.visibleKeys && this.visibleKeys.length > 0 &&
      this.visibleKeys.every((key) => {
        const tile = this.tiles.get(key);
        return tile && tile.state === "ready";
      });
  }

  // What to draw, bottom first, where `view` (the last one updated unless given) places it:
  // { picture, rect, place, enlarged }.
  drawn(view) {
    const v = view ? Object.assign({}, view, { width: this.width, height: this.height }) : this.view;
    if (!v) return [];
    const out = [];
    const add = (tile) => {
      if (tile.state !== "ready") return;
      const place = placeOf(v, tile.rect);
      // Enlarged past the pixels the tile was made with (its picture's own width when it has one).
      const made = tile.picture && tile.picture.width > 0 ? tile.picture.width : tile.rect.outWidth;
      out.push({ picture: tile.picture, rect: tile.rect, place: place, enlarged: place.width > made });
    };
    this.under.forEach(add);
    for (const tile of this.tiles.values()) add(tile);
    return out;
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
// `base` the program's address; `failed(text)` is told when a tile could not be read.
export class TileLayer {
  constructor(stageEl, before, P, base, failed) {
    this.stageEl = stageEl;
    this.P = P;
    this.base = base;
    this.path = null;
    this.page = 0;
    const canvas = document.createElement("canvas");
    canvas.id = "tiles";
    canvas.style.cssText = "position:absolute;left:0;top:0;pointer-events:none;";
    stageEl.insertBefore(canvas, before);
    this.canvas = canvas;
    this.frame = 0;
    this.resting = 0;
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
  // of the scale before are drawn where it puts them; the new scale is asked once it rests.
  update(view) {
    this.view = view;
    clearTimeout(this.resting);
    const rezoom = view.active && this.set.level !== null && levelOf(view.scale) !== this.set.level;
    if (rezoom) {
      this.resting = setTimeout(() => {
        this.set.update(this.view);
        this.redraw();
      }, ZOOM_REST_MS);
    } else {
      this.set.update(view);
    }
    this.redraw();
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
    const list = this.view && this.view.active ? this.set.drawn(this.view) : [];
    canvas.hidden = !list.length;
    // For those who watch the page: "complete" once the view's tiles are all drawn.
    document.body.dataset.tiles = this.set.complete ? "complete" : this.set.told ? "failed" : list.length ? "partial" : "";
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
      // Enlarged, a picture pixel shows as a square; made smaller, it is smoothed.
      g.imageSmoothingEnabled = !d.enlarged;
      g.drawImage(d.picture, p.x, p.y, p.width, p.height);
    }
  }
}
