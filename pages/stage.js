// The viewer's stage: the picture fitted or zoomed, placed by its top-left corner. The wheel
// zooms about the pointer, a drag pans, a double-click toggles fit and 1:1 about the point.
import { zoomAbout, clampOffset } from "./pure.js";

export class Stage {
  // `changed(scale)` is told after each zoom, to fetch the picture at a size that suits it.
  constructor(stage, image, changed) {
    this.stage = stage;
    this.image = image;
    this.changed = changed;
    this.width = 0;        // the picture's pixels, orientation applied
    this.height = 0;
    this.scale = null;     // null: fitted; else image pixels per device pixel
    this.x = 0;            // the picture's top-left corner on the stage, CSS pixels
    this.y = 0;
    this.drag = null;
    stage.addEventListener("wheel", (e) => this.onWheel(e), { passive: false });
    stage.addEventListener("pointerdown", (e) => this.onDown(e));
    stage.addEventListener("pointermove", (e) => this.onMove(e));
    stage.addEventListener("pointerup", (e) => this.onUp(e));
    stage.addEventListener("pointercancel", (e) => this.onUp(e));
    stage.addEventListener("dblclick", (e) => this.onDouble(e));
  }

  get dpr() { return window.devicePixelRatio || 1; }

  fitScale() {
    if (!this.width || !this.height) return 1;
    const dpr = this.dpr;
    return Math.min(1, (this.stage.clientWidth * dpr) / this.width, (this.stage.clientHeight * dpr) / this.height);
  }

  // The scale in use: the fitted one while fitted.
  get effective() { return this.scale === null ? this.fitScale() : this.scale; }

  // A new picture of `width` by `height` pixels, fitted.
  reset(width, height) {
    this.width = width;
    this.height = height;
    this.scale = null;
    this.place();
  }

  // Puts the picture where its scale and corner say (centred where it is smaller than the stage).
  place() {
    const s = this.effective;
    const w = (this.width * s) / this.dpr;
    const h = (this.height * s) / this.dpr;
    if (this.scale === null) {
      this.x = (this.stage.clientWidth - w) / 2;
      this.y = (this.stage.clientHeight - h) / 2;
    }
    const at = clampOffset(this.x, this.y, w, h, this.stage.clientWidth, this.stage.clientHeight);
    this.x = at.x;
    this.y = at.y;
    this.image.style.width = w + "px";
    this.image.style.height = h + "px";
    this.image.style.transform = "translate(" + this.x + "px," + this.y + "px)";
    this.stage.classList.toggle("zoomed", this.scale !== null &&
      (w > this.stage.clientWidth + 0.5 || h > this.stage.clientHeight + 0.5));
    document.body.dataset.scale = String(s);
  }

  // Zooms to `next` about the stage point (px, py); the middle of the stage when not given.
  zoomTo(next, px, py) {
    if (!this.width) return;
    const s = this.effective;
    const to = Math.max(0.02, Math.min(32, next));
    const cx = px === undefined ? this.stage.clientWidth / 2 : px;
    const cy = py === undefined ? this.stage.clientHeight / 2 : py;
    const at = zoomAbout(this.x, this.y, s, to, cx, cy);
    this.scale = to;
    this.x = at.x;
    this.y = at.y;
    this.place();
    this.changed(to);
  }

  zoomBy(factor, px, py) { this.zoomTo(this.effective * factor, px, py); }

  fit() {
    this.scale = null;
    this.place();
    this.changed(null);
  }

  pan(dx, dy) {
    this.x += dx;
    this.y += dy;
    this.place();
  }

  point(e) {
    const r = this.stage.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  onWheel(e) {
    if (!this.width) return;
    e.preventDefault();
    const p = this.point(e);
    const notches = e.deltaMode === 1 ? e.deltaY / 3 : e.deltaY / 100;
    this.zoomBy(Math.pow(1.25, -Math.max(-4, Math.min(4, notches))), p.x, p.y);
  }

  onDown(e) {
    if (e.button !== 0 || e.target.closest(".ocr-line, .panel")) return;
    this.drag = { id: e.pointerId, x: e.clientX, y: e.clientY, moved: false };
  }

  onMove(e) {
    if (!this.drag || this.drag.id !== e.pointerId) return;
    const dx = e.clientX - this.drag.x;
    const dy = e.clientY - this.drag.y;
    if (!this.drag.moved && Math.abs(dx) + Math.abs(dy) < 3) return;
    if (!this.drag.moved) {
      this.drag.moved = true;
      this.stage.setPointerCapture(e.pointerId);
      this.stage.classList.add("dragging");
    }
    this.drag.x = e.clientX;
    this.drag.y = e.clientY;
    this.pan(dx, dy);
  }

  onUp(e) {
    if (!this.drag || this.drag.id !== e.pointerId) return;
    this.drag = null;
    this.stage.classList.remove("dragging");
  }

  // Fitted: 1:1 with the point clicked kept under the pointer. Zoomed: fitted again.
  onDouble(e) {
    if (!this.width || e.target.closest(".ocr-line, .panel")) return;
    const p = this.point(e);
    if (this.scale === null && Math.abs(this.fitScale() - 1) > 0.001) this.zoomTo(1, p.x, p.y);
    else this.fit();
  }
}
