// The viewer's tiles (pages/viewer-tiles.js): which tiles a view needs, each tile's region and out
// size at a scale, where it lands, and the set that asks, keeps and lets go of them, against a
// stand-in for the program's region reads kept in memory.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";

const T = await import(pathToFileURL(path.resolve(process.env.PEL_PAGES_DIR || "pages", "viewer-tiles.js")).href);

// A 20000 by 20000 picture on a 1600 by 900 stage at device ratio 1, its point (cx, cy) in the
// stage's middle at `scale`.
function viewAt(scale, cx, cy, extra) {
  const stageWidth = 1600;
  const stageHeight = 900;
  return Object.assign({
    active: true, width: 20000, height: 20000, stageWidth, stageHeight, dpr: 1, scale,
    x: stageWidth / 2 - cx * scale, y: stageHeight / 2 - cy * scale,
  }, extra || {});
}

test("a tile's region and the size it is made at, clipped to the picture", () => {
  const rows = [
    // width, height, level, col, row -> left, top, width, height, outWidth, outHeight
    [20000, 20000, 1, 0, 0, [0, 0, 512, 512, 512, 512]],
    [20000, 20000, 1, 39, 39, [19968, 19968, 32, 32, 32, 32]],
    [20000, 20000, 0.25, 1, 2, [2048, 4096, 2048, 2048, 512, 512]],
    [20000, 20000, 0.25, 9, 0, [18432, 0, 1568, 2048, 392, 512]],
    [5000, 7000, 0.3, 0, 4, [0, 6828, 1707, 172, 512, 52]],
    [3, 2, 0.001, 0, 0, [0, 0, 3, 2, 1, 1]],
  ];
  for (const [w, h, level, col, row, want] of rows) {
    const r = T.tileRect(w, h, level, col, row);
    assert.deepEqual([r.left, r.top, r.width, r.height, r.outWidth, r.outHeight], want, JSON.stringify([w, h, level, col, row]));
    assert.ok(r.outWidth <= r.width && r.outHeight <= r.height, "never made larger than its region");
  }
  assert.equal(T.tileRect(20000, 20000, 1, 40, 0), null, "past the picture");
  assert.equal(T.tileRect(20000, 20000, 1, -1, 0), null);
  // Past 1:1 every zoom shares the picture's own pixels.
  assert.deepEqual([T.levelOf(0.4), T.levelOf(1), T.levelOf(3), T.levelOf(32)], [0.4, 1, 1, 1]);
});

test("tiles past the fitted picture of a picture larger than an ordinary one, and from 1:1 on any", () => {
  const rows = [
    [6000, 4000, 0.5, 0.2, false],      // 24 MP zooms whole below 1:1, as before
    [6000, 4000, 1, 0.2, true],         // at 1:1 its own pixels, not the picture made for the page
    [6000, 4000, 1, 1, true],           // also once that picture was made at its own size
    [6000, 4000, 0.9989, 1, false],
    [800, 600, 3, 1, true],
    [20000, 20000, 0.054, 0.054, false], // fitted
    [20000, 20000, 0.05, 0.054, false],  // smaller than fitted
    [20000, 20000, 0.07, 0.054, true],
    [20000, 20000, 1, 0.054, true],
    [8000, 4000, 4, 0.2, true],
  ];
  for (const [w, h, scale, fitted, want] of rows) assert.equal(T.usesTiles(w, h, scale, fitted), want, JSON.stringify([w, h, scale]));
});

test("a view needs the tiles it shows, nearest its middle first, then one ring", () => {
  const cases = [viewAt(1, 10000, 10000), viewAt(1, 300, 200), viewAt(0.3, 19990, 5000), viewAt(4, 777, 19999),
    viewAt(1, 10000.5, 9999.25, { dpr: 2, stageWidth: 800, stageHeight: 450, x: 400 - 10000.5 / 2, y: 225 - 9999.25 / 2 })];
  for (const view of cases) {
    const level = T.levelOf(view.scale);
    const side = T.tileSide(level);
    const r = T.viewRect(view);
    const { visible, near } = T.wantedTiles(view, level, 1);
    const label = JSON.stringify({ scale: view.scale, x: view.x, y: view.y });
    // The visible tiles cover the view exactly: every one overlaps it, and every point of it is in one.
    const cover = new Set(visible.map((t) => t.col + ":" + t.row));
    for (const t of visible) {
      assert.ok(t.col * side < r.right && (t.col + 1) * side > r.left, label);
      assert.ok(t.row * side < r.bottom && (t.row + 1) * side > r.top, label);
    }
    for (const [px, py] of [[r.left, r.top], [r.right - 0.01, r.bottom - 0.01], [(r.left + r.right) / 2, r.top]]) {
      assert.ok(cover.has(Math.floor(px / side) + ":" + Math.floor(py / side)), label + " covers " + px + "," + py);
    }
    // The first asked is the one under the middle.
    const mx = (r.left + r.right) / 2;
    const my = (r.top + r.bottom) / 2;
    assert.deepEqual([visible[0].col, visible[0].row], [Math.floor(mx / side), Math.floor(my / side)], label);
    // The ring: neighbours of the visible ones, inside the picture, none visible.
    for (const t of near) {
      assert.ok(!cover.has(t.col + ":" + t.row) && t.col >= 0 && t.row >= 0, label);
      assert.ok(T.tileRect(view.width, view.height, level, t.col, t.row), label);
      assert.ok(visible.some((v) => Math.abs(v.col - t.col) <= 1 && Math.abs(v.row - t.row) <= 1), label);
    }
  }
  // At 1:1 on 1600 by 900 device pixels a view needs a handful of tiles, never the picture.
  const { visible, near } = T.wantedTiles(viewAt(1, 10000, 10000), 1, 1);
  assert.deepEqual([visible.length, visible.length + near.length], [5 * 3, 7 * 5]);
  // A view beside the picture needs none.
  assert.deepEqual(T.wantedTiles(viewAt(1, -5000, 100), 1, 1), { visible: [], near: [] });
});

test("at 1:1 each picture pixel lands on one device pixel, and neighbours meet without a seam", () => {
  for (const [scale, x, dpr] of [[1, 123.5, 1], [1, -7.25, 2], [0.37, 10.3, 1], [3, 0.4, 1.5], [1.25, 5, 1]]) {
    const view = { x, y: x, dpr, scale };
    const level = T.levelOf(scale);
    const a = T.tileRect(20000, 20000, level, 3, 3);
    const b = T.tileRect(20000, 20000, level, 4, 3);
    const pa = T.placeOf(view, a);
    const pb = T.placeOf(view, b);
    assert.equal(pa.x + pa.width, pb.x, JSON.stringify([scale, x, dpr]));
    assert.equal(pa.y, pb.y);
    if (scale === 1) assert.equal(pa.width, a.width, "one device pixel a picture pixel");
  }
});

test("the region's address and the size of what it answered", () => {
  const rect = T.tileRect(20000, 20000, 0.25, 1, 2);
  assert.equal(T.regionUrl("http://p", "/a b/ü+.png", 2, rect),
    "http://p/getimage?action=getregion&path=%2Fa%20b%2F%C3%BC%2B.png&subimage=2&left=2048&top=4096" +
    "&width=2048&height=2048&outwidth=512&outheight=512&fixorientation=1");
  const headers = (w, h) => ({ get: (name) => ({ "x-image-width": w, "x-image-height": h })[name] || null });
  assert.deepEqual(T.answeredSize(headers("512", "512"), 512 * 512 * 4, rect), { width: 512, height: 512 });
  assert.deepEqual(T.answeredSize(headers(null, null), 512 * 512 * 4, rect), { width: 512, height: 512 });
  assert.equal(T.answeredSize(headers("512", "512"), 100, rect), null, "bytes short of the size");
  // An out size larger than the region is made to fit inside it keeping the asked aspect: a page
  // that cannot read the headers still finds the size made.
  const small = { left: 0, top: 0, width: 80, height: 60, outWidth: 1000, outHeight: 1000 };
  assert.deepEqual(T.madeSizeOf(small), { width: 60, height: 60 });
  assert.deepEqual(T.answeredSize(headers(null, null), 60 * 60 * 4, small), { width: 60, height: 60 });
  assert.deepEqual(T.answeredSize(headers("60", "60"), 60 * 60 * 4, small), { width: 60, height: 60 });
});

// The program's region reads, kept in memory: each read waits until the test answers it.
class Reads {
  // An aborted read is never answered here (a real one may still answer when its abort came late).
  constructor() {
    this.asked = [];        // { rect, signal, resolve, reject }
    this.released = [];
    this.changes = 0;
    this.failures = [];
    this.made = 0;
    this.io = {
      read: (rect, signal) => new Promise((resolve, reject) => {
        const read = { rect, signal, resolve, reject };
        this.asked.push(read);
      }),
      release: (picture) => this.released.push(picture),
      changed: () => ++this.changes,
      failed: (error) => this.failures.push(String(error.message)),
    };
  }
  open() { return this.asked.filter((r) => !r.done && !r.signal.aborted); }
  async answer(read) {
    read.done = true;
    read.resolve({ id: ++this.made, rect: read.rect });
    await new Promise((r) => setImmediate(r));
  }
  async answerAll(set) {
    for (let n = 0; n < 1000 && this.open().length; ++n) await this.answer(this.open()[0]);
  }
}

const keyOf = (rect) => rect.left + ":" + rect.top + ":" + rect.width + ":" + rect.outWidth;

test("a view's tiles are asked a few at once, the middle first, and none twice while it stays", async () => {
  const reads = new Reads();
  const set = new T.TileSet(reads.io, 3);
  set.setPicture(20000, 20000);
  const view = viewAt(1, 10000, 10000);
  set.update(view);
  const wanted = T.wantedTiles(Object.assign({}, view), 1, 1);
  assert.equal(reads.open().length, 3, "three in flight");
  assert.deepEqual(reads.asked.map((r) => [r.rect.left / 512, r.rect.top / 512]),
    wanted.visible.slice(0, 3).map((t) => [t.col, t.row]), "the middle first");
  await reads.answerAll(set);
  assert.equal(reads.asked.length, wanted.visible.length + wanted.near.length, "the view and its ring");
  assert.equal(new Set(reads.asked.map((r) => keyOf(r.rect))).size, reads.asked.length, "each once");
  // The same view again reads nothing; a pan reads only what it brings near.
  set.update(view);
  assert.equal(reads.open().length, 0);
  assert.equal(set.drawn().length, wanted.visible.length + wanted.near.length);
  assert.equal(reads.released.length, 0);
  const moved = viewAt(1, 10000 + 1000, 10000);
  set.update(moved);
  await reads.answerAll(set);
  const before = new Set(wanted.visible.concat(wanted.near).map((t) => t.key));
  const now = T.wantedTiles(moved, 1, 1);
  const brought = now.visible.concat(now.near).filter((t) => !before.has(t.key));
  assert.equal(brought.length, 10, "two columns of five");
  assert.equal(reads.asked.length, before.size + brought.length);
  assert.equal(new Set(reads.asked.map((r) => keyOf(r.rect))).size, reads.asked.length, "each once");
});

test("what leaves the view and its ring is let go, a read of it aborted, and a late answer released", async () => {
  const reads = new Reads();
  const set = new T.TileSet(reads.io, 4);
  set.setPicture(20000, 20000);
  set.update(viewAt(1, 2000, 2000));
  await reads.answerAll(set);
  const first = reads.asked.length;
  // Far away: every tile of the first place goes; the new place's reads start.
  set.update(viewAt(1, 15000, 15000));
  assert.equal(reads.released.length, first, "every tile of the first place let go");
  assert.equal(reads.open().length, 4);
  const flying = reads.open();
  // Further on again before they came: they are aborted; one answers all the same and is released.
  set.update(viewAt(1, 5000, 15000));
  assert.ok(flying.every((r) => r.signal.aborted), "reads of tiles that left are aborted");
  flying[0].resolve({ id: "late" });
  await new Promise((r) => setImmediate(r));
  assert.ok(reads.released.some((p) => p.id === "late"), "a late answer is released");
  assert.ok(set.drawn().every((d) => d.picture.id !== "late"));
  await reads.answerAll(set);
  const kept = set.drawn().length;
  const w = T.wantedTiles(viewAt(1, 5000, 15000), 1, 1);
  assert.equal(kept, w.visible.length + w.near.length, "what is kept is the view and its ring");
  // Everything read is either drawn or released: nothing held aside.
  assert.equal(reads.made + 1, kept + reads.released.length);
  // Back to the fitted picture: every tile let go.
  set.update(Object.assign(viewAt(1, 5000, 15000), { active: false }));
  assert.equal(set.drawn().length, 0);
  assert.equal(reads.made + 1, reads.released.length);
});

test("after a zoom the tiles of the scale before stay under the new ones until those came", async () => {
  const reads = new Reads();
  const set = new T.TileSet(reads.io, 4);
  set.setPicture(20000, 20000);
  set.update(viewAt(1, 10000, 10000));
  await reads.answerAll(set);
  const before = set.drawn().map((d) => d.picture.id);
  // Zooming past 1:1 keeps the same tiles: nothing is read.
  const asked = reads.asked.length;
  set.update(viewAt(2.5, 10000, 10000));
  assert.equal(reads.asked.length, asked);
  assert.ok(set.drawn().every((d) => d.enlarged), "enlarged past 1:1");
  // Zooming out asks the new scale; the old tiles in view stay drawn, below the new ones.
  set.update(viewAt(0.5, 10000, 10000));
  const under = set.drawn().map((d) => d.picture.id);
  assert.ok(under.length > 0 && under.every((id) => before.includes(id)), "the old ones drawn meanwhile");
  assert.ok(reads.open().length > 0 && reads.open().every((r) => r.rect.outWidth < r.rect.width || r.rect.width < 1024));
  await reads.answer(reads.open()[0]);
  const mixed = set.drawn();
  assert.ok(before.includes(mixed[0].picture.id), "the old ones underneath");
  assert.ok(!before.includes(mixed[mixed.length - 1].picture.id), "the new one on top");
  await reads.answerAll(set);
  assert.ok(set.drawn().every((d) => !before.includes(d.picture.id)), "once the new ones came the old ones went");
  assert.equal(reads.released.length, before.length, "and were let go");
});

test("a tile that cannot be read is told once a scale and not asked again", async () => {
  const reads = new Reads();
  const set = new T.TileSet(reads.io, 2);
  set.setPicture(20000, 20000);
  set.update(viewAt(1, 10000, 10000));
  for (const read of reads.open()) {
    read.done = true;
    read.reject(new Error("Failed to read the region: damaged"));
  }
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(reads.failures, ["Failed to read the region: damaged"]);
  await reads.answerAll(set);
  const asked = reads.asked.length;
  set.update(viewAt(1, 10000, 10000));
  assert.equal(reads.asked.length, asked, "the view again asks nothing");
  assert.equal(reads.failures.length, 1);
  assert.equal(new Set(reads.asked.map((r) => keyOf(r.rect))).size, reads.asked.length, "the failed ones not asked again");
});
