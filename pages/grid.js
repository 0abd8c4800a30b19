// The folder grid: a cell a sub-folder or picture, with its thumbnail and name. Only the cells on
// screen and a screen ahead exist and are asked for; the rest are let go (their requests aborted,
// their pictures freed), so a folder of any size holds what the screen shows.
//
// A thumbnail is its cell's <img> pointed at the thumbnail address: the browser fetches and
// decodes it off the page's thread, and taking the address away again ends a request not yet
// answered. (Fetched by the page and shown through a blob instead, every picture took two more
// trips between the page and the browser before it showed, one picture at a time.)
import { AskSlots, columnsFor, wantedRange, shownRange, moveIndex, clickSelection, visibleName, showName, thumbnailAsPng } from "./pure.js";
import { P, base } from "./shared.js";

const CELL_WIDTH = 176;    // cell and gap
const ROW_HEIGHT = 200;
const THUMB = 160;         // the thumbnail's box (browser.css), CSS pixels
const PARALLEL = 6;        // thumbnails asked at once
const SLOW_MS = 250;       // a thumbnail out this long no longer holds back the next ones
const MOST_OUT = 24;       // thumbnails out at once, slow ones included

// Takes a cell off the page. Its picture's address goes first: the browser lets go of the decoded
// picture when no <img> shows it any more, not when the removed element is collected later.
function dropCell(cell) {
  const img = cell.querySelector("img");
  if (img) img.removeAttribute("src");
  cell.remove();
}

export class FolderGrid {
  // `scroller`: the scrolling element; handlers: open(index), changed() (selection), shown(n).
  constructor(scroller, handlers) {
    this.scroller = scroller;
    this.handlers = handlers;
    this.sheet = document.createElement("div");
    this.sheet.className = "sheet";
    scroller.appendChild(this.sheet);
    this.items = [];
    this.cells = new Map();       // index -> element
    this.pictures = new Map();    // index -> address once shown, null when it could not be
    this.pending = new Map();     // index -> its <img>, while asked
    this.queue = [];
    this.slots = new AskSlots(PARALLEL, SLOW_MS, MOST_OUT);
    this.slowTimer = 0;
    this.selected = new Set();
    this.anchor = -1;
    this.focus = -1;
    this.loadedCount = 0;
    this.scheduled = false;
    scroller.addEventListener("scroll", () => this.schedule(), { passive: true });
    // The grid's own size: a window shown after its page was laid out changes it too.
    new ResizeObserver(() => this.schedule()).observe(scroller);
    this.sheet.addEventListener("click", (e) => this.onClick(e));
    this.sheet.addEventListener("dblclick", (e) => {
      const i = this.indexAt(e);
      if (i >= 0) this.handlers.open(i);
    });
  }

  get columns() { return columnsFor(this.scroller.clientWidth, CELL_WIDTH); }
  get rowsOnScreen() { return Math.max(1, Math.floor(this.scroller.clientHeight / ROW_HEIGHT)); }

  // Shows a new list: everything asked for the old one is aborted and let go.
  setItems(items, keepSelection) {
    for (const i of [...this.pending.keys()]) this.letGo(i);
    this.queue = [];
    this.pictures.clear();
    for (const cell of this.cells.values()) dropCell(cell);
    this.cells.clear();
    const keptPaths = keepSelection ? new Set(this.selectedPaths()) : new Set();
    const focusPath = keepSelection && this.focus >= 0 && this.items[this.focus] ? this.items[this.focus].path : null;
    this.items = items;
    this.loadedCount = 0;
    this.selected = new Set();
    this.focus = -1;
    items.forEach((item, i) => {
      if (keptPaths.has(item.path)) this.selected.add(i);
      if (item.path === focusPath) this.focus = i;
    });
    this.anchor = this.focus;
    if (!keepSelection) this.scroller.scrollTop = 0;
    // Laid out now, not at the next frame: the first screen's thumbnails are asked for at once.
    this.scheduled = false;
    this.layout();
    this.handlers.changed();
  }

  selectedPaths() {
    return [...this.selected].sort((a, b) => a - b).map((i) => this.items[i] && this.items[i].path).filter(Boolean);
  }

  // Lays the cells out at the next frame; a page the browser does not paint (a window still
  // hidden) gets no frames, so a timer stands in for them.
  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    const run = () => {
      if (!this.scheduled) return;
      this.scheduled = false;
      this.layout();
    };
    requestAnimationFrame(run);
    setTimeout(run, 100);
  }

  // Makes the cells of the wanted range, drops the others, and asks for what is missing: those
  // on screen first.
  layout() {
    const cols = this.columns;
    const count = this.items.length;
    const rows = Math.ceil(count / cols);
    this.sheet.style.height = rows * ROW_HEIGHT + "px";
    const top = this.scroller.scrollTop;
    const h = this.scroller.clientHeight;
    const want = wantedRange(top, h, ROW_HEIGHT, cols, count, 1);
    const shown = shownRange(top, h, ROW_HEIGHT, cols, count);
    for (const [i, cell] of this.cells) {
      if (i < want.first || i >= want.end) {
        this.letGo(i);
        dropCell(cell);
        this.cells.delete(i);
      }
    }
    const left = Math.max(0, Math.floor((this.scroller.clientWidth - cols * CELL_WIDTH) / 2));
    for (let i = want.first; i < want.end; ++i) {
      let cell = this.cells.get(i);
      if (!cell) {
        cell = this.makeCell(i);
        this.cells.set(i, cell);
        this.sheet.appendChild(cell);
      }
      cell.style.transform = "translate(" + (left + (i % cols) * CELL_WIDTH) + "px," + Math.floor(i / cols) * ROW_HEIGHT + "px)";
      cell.classList.toggle("selected", this.selected.has(i));
      cell.classList.toggle("focus", i === this.focus);
    }
    // Asked for in order: the screen, then below it, then above it.
    const order = [];
    for (let i = shown.first; i < shown.end; ++i) order.push(i);
    for (let i = shown.end; i < want.end; ++i) order.push(i);
    for (let i = shown.first - 1; i >= want.first; --i) order.push(i);
    this.queue = order.filter((i) => !this.items[i].isDirectory && !this.pictures.has(i) && !this.pending.has(i));
    this.pump();
  }

  makeCell(i) {
    const item = this.items[i];
    const cell = document.createElement("div");
    cell.className = "cell" + (item.isDirectory ? " folder" : "");
    cell.dataset.index = String(i);
    cell.dataset.tip = visibleName(item.name);
    const box = document.createElement("div");
    box.className = "thumb";
    if (!item.isDirectory) {
      const img = document.createElement("img");
      img.alt = "";
      img.draggable = false;
      img.decoding = "async";
      box.appendChild(img);
    }
    const name = document.createElement("div");
    name.className = "name";
    showName(name, item.name);
    cell.appendChild(box);
    cell.appendChild(name);
    return cell;
  }

  // Ends cell i's request if it is still waiting, and forgets its picture.
  letGo(i) {
    const img = this.pending.get(i);
    if (img) {
      img.onload = img.onerror = null;
      img.removeAttribute("src");
      this.pending.delete(i);
      this.slots.ended(i);
    }
    this.pictures.delete(i);
  }

  pump() {
    while (this.queue.length && this.slots.free(performance.now())) {
      const i = this.queue.shift();
      if (!this.cells.has(i) || this.pictures.has(i) || this.pending.has(i)) continue;
      this.load(i);
    }
    // Pictures still to ask and every slot held: asked again once one of those out turns slow.
    clearTimeout(this.slowTimer);
    this.slowTimer = 0;
    const wait = this.queue.length ? this.slots.nextSlow(performance.now()) : -1;
    if (wait >= 0) this.slowTimer = setTimeout(() => this.pump(), wait + 1);
  }

  load(i) {
    const item = this.items[i];
    const cell = this.cells.get(i);
    const img = cell.querySelector("img");
    // Kept in the thumbnail cache, which knows a changed file by its time; the time in the address
    // (a name the endpoint does not read) keeps the browser from showing a changed file's old
    // picture it still holds. PNG where a picture may be see-through.
    // Asked at the size shown: a larger picture costs the browser memory for nothing.
    const side = Math.round(THUMB * (window.devicePixelRatio || 1));
    const url = P.thumbnailUrl(base, item.path, side, side, thumbnailAsPng(item.name)) +
      "&mtime=" + encodeURIComponent(String(item.mtime === undefined ? "" : item.mtime));
    const done = (shown) => {
      img.onload = img.onerror = null;
      this.pending.delete(i);
      this.slots.ended(i);
      if (shown) {
        this.pictures.set(i, url);
        img.dataset.loaded = "1";
        this.loadedCount += 1;
        this.handlers.shown(this.loadedCount);
      } else {
        this.pictures.set(i, null);  // not asked again while its cell stays
        cell.classList.add("broken");
      }
      this.pump();
    };
    img.onload = () => done(true);
    img.onerror = () => done(false);
    this.pending.set(i, img);
    this.slots.asked(i, performance.now());
    img.src = url;
  }

  indexAt(e) {
    const cell = e.target.closest && e.target.closest(".cell");
    return cell ? Number(cell.dataset.index) : -1;
  }

  onClick(e) {
    const i = this.indexAt(e);
    if (i < 0) {
      if (!e.ctrlKey && !e.shiftKey) this.select(new Set(), -1, -1);
      return;
    }
    const next = clickSelection(this.selected, this.anchor, i, e.shiftKey, e.ctrlKey || e.metaKey);
    this.select(next.selected, next.anchor, i);
  }

  select(selected, anchor, focus) {
    this.selected = selected;
    this.anchor = anchor;
    this.focus = focus;
    this.reveal(focus);
    this.schedule();
    this.handlers.changed();
  }

  selectIndex(i) {
    this.select(new Set(i >= 0 ? [i] : []), i, i);
  }

  selectAll() {
    this.select(new Set(this.items.map((_, i) => i).filter((i) => !this.items[i].isDirectory)), this.anchor, this.focus);
  }

  // A movement key: the selection moves (Shift extends it). True when the key was one.
  move(key, shift) {
    const to = moveIndex(this.focus, key, this.columns, this.rowsOnScreen, this.items.length);
    if (to === null) return false;
    if (shift) {
      const from = this.anchor >= 0 ? this.anchor : to;
      const s = new Set();
      for (let i = Math.min(from, to); i <= Math.max(from, to); ++i) s.add(i);
      this.select(s, from, to);
    } else {
      this.selectIndex(to);
    }
    return true;
  }

  // Scrolls so that cell `i` is on screen.
  reveal(i) {
    if (i < 0) return;
    const row = Math.floor(i / this.columns);
    const top = row * ROW_HEIGHT;
    const s = this.scroller;
    if (top < s.scrollTop) s.scrollTop = top;
    else if (top + ROW_HEIGHT > s.scrollTop + s.clientHeight) s.scrollTop = top + ROW_HEIGHT - s.clientHeight;
  }

  // How many requests are waiting or running, for tests and the bench.
  get busy() { return this.pending.size; }
}
