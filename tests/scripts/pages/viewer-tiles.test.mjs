// The viewer's tiles (pages/viewer-tiles.js): which tiles a view needs, each tile's region and out
// size at a scale, where it lands, and the set that asks, keeps (of every scale seen, within its
// bound) and lets go of them, and which stand in for the view's own while they come, against a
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
  assert.equal(set.state, "coming");
  await reads.answerAll(set);
  assert.equal(set.state, "complete");
  assert.equal(reads.asked.length, wanted.visible.length + wanted.near.length, "the view and its ring");
  assert.equal(new Set(reads.asked.map((r) => keyOf(r.rect))).size, reads.asked.length, "each once");
  // The same view again reads nothing, and draws the tiles it shows; a pan reads only what it
  // brings near.
  set.update(view);
  assert.equal(reads.open().length, 0);
  assert.equal(set.drawn().length, wanted.visible.length);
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

test("what the view no longer needs is not read, and what was made is kept within its bound, the farthest let go first", async () => {
  const reads = new Reads();
  const MiB = 1024 * 1024;  // a whole tile's pixels
  const set = new T.TileSet(reads.io, { limit: 4, keepBytes: 40 * MiB });
  set.setPicture(20000, 20000);
  set.update(viewAt(1, 2000, 2000));
  await reads.answerAll(set);
  const first = reads.asked.length;
  assert.equal(first, 6 * 4, "eight in view and their ring");
  // Far away: the new place's reads start; what the first place made is kept (within the bound).
  set.update(viewAt(1, 15000, 15000));
  assert.equal(reads.released.length, 0);
  assert.equal(reads.open().length, 4);
  const flying = reads.open();
  // Further on again before they came: they are aborted; one answers all the same and is released.
  const last = viewAt(1, 5000, 15000);
  set.update(last);
  assert.ok(flying.every((r) => r.signal.aborted), "reads of tiles that left are aborted");
  flying[0].resolve({ id: "late", rect: flying[0].rect });
  await new Promise((r) => setImmediate(r));
  assert.ok(reads.released.some((p) => p.id === "late"), "a late answer is released");
  assert.ok(set.drawn().every((d) => d.picture.id !== "late"));
  await reads.answerAll(set);
  // The bound holds: the new place's tiles all, and of the first place those nearest the view.
  const wanted = T.wantedTiles(last, 1, 1);
  const wantedKeys = new Set(wanted.visible.concat(wanted.near).map((t) => t.key));
  assert.equal(wantedKeys.size, 6 * 5);
  assert.equal(set.bytes, 40 * MiB);
  assert.equal(set.drawn().length, wanted.visible.length);
  const r = T.viewRect(Object.assign({}, last, { width: 20000, height: 20000 }));
  const far = (rect) => T.farness(rect, 1, r, 1);
  const kept = [...set.tiles.values()].filter((t) => t.state === "ready" && !wantedKeys.has(t.key));
  assert.equal(kept.length, 40 - 30);
  const gone = reads.released.filter((p) => p.id !== "late");
  assert.equal(gone.length, first - kept.length);
  assert.ok(Math.max(...kept.map((t) => far(t.rect))) <= Math.min(...gone.map((p) => far(p.rect))), "the farthest went first");
  // Everything read is either kept or released: nothing held aside.
  assert.equal(reads.made + 1, set.tiles.size + reads.released.length);
  // Fitted: nothing is drawn or read, and what was made stays for the next zoom, which finds it.
  const asked = reads.asked.length;
  set.update(Object.assign({}, last, { active: false }));
  assert.deepEqual([set.drawn().length, set.state], [0, ""]);
  set.update(last);
  assert.equal(reads.asked.length, asked);
  assert.equal(set.state, "complete");
});

test("after a zoom the tiles of other scales stand in until the view's own came: finer ones shrunk, coarser ones enlarged", async () => {
  const reads = new Reads();
  const set = new T.TileSet(reads.io, { limit: 4, keepBytes: 1 << 30 });
  set.setPicture(20000, 20000);
  set.update(viewAt(1, 10000, 10000));
  await reads.answerAll(set);
  const ones = new Set([...set.tiles.values()].map((t) => t.picture.id));
  // Past 1:1 the same tiles show the picture's own pixels as squares: nothing is read.
  const asked = reads.asked.length;
  set.update(viewAt(2.5, 10000, 10000));
  assert.equal(reads.asked.length, asked);
  assert.ok(set.drawn().every((d) => d.squares && !d.standIn));
  // Zoomed out: the new scale is asked; meanwhile the finer tiles stand in, shrunk and smoothed.
  set.update(viewAt(0.5, 10000, 10000));
  assert.ok(reads.open().length > 0 && reads.open().every((r) => r.rect.outWidth * 2 === r.rect.width));
  assert.equal(set.state, "coming");
  let drawn = set.drawn();
  assert.ok(drawn.length > 0 && drawn.every((d) => d.standIn && d.level === 1 && !d.enlarged && !d.squares && ones.has(d.picture.id)));
  // One of the view's own came: it is drawn over them, and those under it no longer are.
  const first = reads.open()[0];
  await reads.answer(first);
  drawn = set.drawn();
  const own = drawn[drawn.length - 1];
  assert.deepEqual([own.level, own.standIn, own.rect.left, own.rect.top], [0.5, false, first.rect.left, first.rect.top]);
  const inside = (a, b) => a.left >= b.left && a.top >= b.top && a.left + a.width <= b.left + b.width && a.top + a.height <= b.top + b.height;
  assert.ok(drawn.filter((d) => d.standIn).every((d) => !inside(d.rect, first.rect)), "none drawn where the view's own came");
  assert.ok(drawn.some((d) => d.standIn), "the others still stand in");
  await reads.answerAll(set);
  assert.equal(set.state, "complete");
  assert.ok(set.drawn().every((d) => !d.standIn && d.level === 0.5), "once all came only they are drawn");
  assert.equal(reads.released.length, 0, "the finer ones are kept");
  // Further out: both scales seen stand in, the finest lowest.
  set.update(viewAt(0.25, 10000, 10000));
  drawn = set.drawn();
  assert.deepEqual([...new Set(drawn.map((d) => d.level))], [1, 0.5]);
  await reads.answerAll(set);
  // Back to a scale seen: its tiles are there, nothing is read.
  const before = reads.asked.length;
  set.update(viewAt(0.5, 10000, 10000));
  assert.deepEqual([reads.asked.length, set.state], [before, "complete"]);
  // Between two scales seen: the coarser enlarged (smoothed, never as squares) lowest, then the
  // finer ones, the finest lowest.
  set.update(viewAt(0.35, 10000, 10000));
  drawn = set.drawn();
  assert.deepEqual([...new Set(drawn.map((d) => d.level))], [0.25, 1, 0.5]);
  assert.ok(drawn.filter((d) => d.level === 0.25).every((d) => d.enlarged && !d.squares));
  const order = T.standInOrder(0.35);
  assert.deepEqual([0.5, 1, 0.25, 0.1].map((level) => ({ level })).sort(order).map((t) => t.level), [0.1, 0.25, 1, 0.5]);
});

test("a zoom that goes on asks nothing until it rests, and stops the reads of the scale it left; a new picture stops all", async () => {
  const reads = new Reads();
  const set = new T.TileSet(reads.io, 4);
  set.setPicture(20000, 20000);
  set.update(viewAt(1, 10000, 10000));
  const ones = reads.open();
  assert.equal(ones.length, 4);
  set.update(viewAt(0.8, 10000, 10000), false);
  set.update(viewAt(0.64, 10000, 10000), false);
  assert.ok(ones.every((r) => r.signal.aborted), "the scale zoomed past is no longer read");
  assert.deepEqual([reads.open().length, set.state, set.drawn().length], [0, "coming", 0]);
  set.update(viewAt(0.64, 10000, 10000));
  const now = reads.open();
  assert.ok(now.length === 4 && now.every((r) => r.rect.outWidth === 512 && r.rect.width === 800));
  set.setPicture(8000, 6000);
  assert.ok(now.every((r) => r.signal.aborted), "nothing of a picture walked past is read");
  assert.equal(set.tiles.size, 0);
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
