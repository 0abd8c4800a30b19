// Pure arithmetic and text of the folder browser and the viewer: no page, no program. It imports
// nothing, so Node loads it as it is.

// ---- Thumbnails ---------------------------------------------------------------------------------

// Whether a file's thumbnail is asked for as PNG (a picture of its kind may be see-through). The
// thumbnail cache keeps a thumbnail under the way it was asked for: the folder grid and the
// viewer, which shows the grid's thumbnail until its picture comes, ask alike.
export function thumbnailAsPng(name) {
  return /\.(png|gif|webp|tiff?|ico|psd|tga|exr)$/i.test(name);
}

// ---- Order --------------------------------------------------------------------------------------

const collator = typeof Intl === "object" ?
  new Intl.Collator(undefined, { numeric: true, sensitivity: "base" }) : null;

// "2.jpg" before "10.jpg", case aside; equal names by their code units.
export function naturalCompare(a, b) {
  const c = collator ? collator.compare(a, b) : 0;
  return c !== 0 ? c : (a < b ? -1 : a > b ? 1 : 0);
}

// The entries of a folder as the grid shows them: sub-folders first (by name), then pictures by
// name or by date (newest first; equal dates by name). Hidden entries (".name") are left out.
export function sortEntries(entries, by) {
  const folders = [];
  const files = [];
  for (const e of entries) {
    if (!e || typeof e.name !== "string" || e.name.startsWith(".")) continue;
    (e.isDirectory ? folders : files).push(e);
  }
  folders.sort(function (a, b) { return naturalCompare(a.name, b.name); });
  files.sort(function (a, b) {
    if (by === "date") {
      const d = (Number(b.mtime) || 0) - (Number(a.mtime) || 0);
      if (d !== 0) return d;
    }
    return naturalCompare(a.name, b.name);
  });
  return folders.concat(files);
}

// The extension of a file name, lower case, without the dot ("" when it has none).
export function extensionOf(name) {
  const base = String(name);
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

// ---- Names as shown -------------------------------------------------------------------------------

// A name, path or message holding one as a person sees it. A byte of a file name that is no UTF-8
// stands in the program's text as one code point from U+EF80 to U+EFFF (so the name still leads
// to its own file); it shows as U+FFFD. Only what is shown goes through here: the text itself is
// what goes back to the program.
export function shownName(text) {
  return String(text).replace(/[\uEF80-\uEFFF]/g, "\uFFFD");
}

// Characters that would change how a name reads without being seen: C0 and C1 controls (a
// newline, an escape), DEL, the line and paragraph separators and the directional marks,
// embeddings, overrides and isolates (a right-to-left override turns "gpj.exe" into "exe.jpg").
const HIDDEN = /[\u0000-\u001F\u007F-\u009F\u061C\u200E\u200F\u2028\u2029\u202A-\u202E\u2066-\u2069]/g;
// Letters written from right to left (Hebrew, Arabic, Syriac, Thaana, N'Ko and their kin, the
// presentation forms, and those of the planes above).
const RIGHT_TO_LEFT = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFE]|\uD802[\uDC00-\uDFFF]|\uD803[\uDC00-\uDFFF]|\uD83A[\uDC00-\uDFFF]|\uD83B[\uDC00-\uDFFF]/;

// A name as a caption shows it (a picture's name under its thumbnail, above the viewer, in the
// window's title): as shownName does, and every character of HIDDEN visible by its code point (a
// newline as "<U+000A>", a right-to-left override as "<U+202E>"), legible in any font. The text
// itself is what goes back to the program (Copy path, every command).
export function visibleName(text) {
  return shownName(text).replace(HIDDEN, function (c) {
    return "<U+" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0") + ">";
  });
}

// A name as it stands inside a longer text (a window's title): visibleName, held apart from the
// text around it (between U+2068 and U+2069) when it holds letters written from right to left,
// so that neither reorders the other.
export function captionName(text) {
  const shown = visibleName(text);
  return RIGHT_TO_LEFT.test(shown) ? "\u2068" + shown + "\u2069" : shown;
}

// A message as a status line or a question shows it, its names put in by nameIn (pelmora.js) or
// captionName: as shownName does, and every character of HIDDEN that is still in it visible as
// visibleName shows it (a reason the program gave may quote a path as it is), but for the
// isolates that hold a name apart from the words around it (U+2068 and U+2069).
export function shownMessage(text) {
  return shownName(text).replace(HIDDEN, function (c) {
    return c === "\u2068" || c === "\u2069" ? c : visibleName(c);
  });
}

// Writes a name into an element of its own (a caption): visibleName, its direction taken from its
// own first letter and isolated from what stands beside it.
export function showName(element, text) {
  element.textContent = visibleName(text);
  element.dir = "auto";
}

// How a file of the extension `ext` is known to be a picture, when the codec library reads files
// of that extension (`codecReads`): "type" when `pictureTypes` (the extensions of the picture
// types the desktop names) holds it: the name decides, as on the desktop; "content" for any
// other extension the library claims (".env", ".rgba", ".hdr", ".jfif" ...): only its reader,
// asked of the file itself, can tell a picture from a file that merely shares the name. "" when
// no picture is read from files so named.
export function pictureTest(ext, codecReads, pictureTypes) {
  if (!ext || !codecReads) return "";
  return pictureTypes.indexOf(String(ext).toLowerCase()) >= 0 ? "type" : "content";
}

// ---- Paths ----------------------------------------------------------------------------------------

// The folder above `path` ("/" stays "/").
export function parentFolder(path) {
  const p = String(path).replace(/\/+$/, "");
  const at = p.lastIndexOf("/");
  return at <= 0 ? "/" : p.slice(0, at);
}

// The steps of a folder path for a path bar: [{ name, path }], "/" first.
export function crumbs(path) {
  const out = [{ name: "/", path: "/" }];
  let walked = "";
  for (const part of String(path).split("/")) {
    if (!part) continue;
    walked += "/" + part;
    out.push({ name: part, path: walked });
  }
  return out;
}

// A list of recent items with `item` first, without repeats, at most `max` long.
export function remember(list, item, max) {
  const out = [item];
  for (const x of Array.isArray(list) ? list : []) {
    if (x !== item && typeof x === "string" && out.length < (max || 20)) out.push(x);
  }
  return out;
}

// The paths of a recent list still there: `there[i]` is what the file system said of `paths[i]`
// (true, false for gone, null when it could not say); only the gone are left out.
export function presentPaths(paths, there) {
  return paths.filter(function (p, i) { return there[i] !== false; });
}

// The Recent menu's rows: the folders ("d0", "d1", ...), a line, the files ("f0", ...), at most
// 20 of each, each path shown as a caption shows it; a row that says so when there are none.
export function recentItems(folders, files) {
  const items = [];
  folders.slice(0, 20).forEach(function (f, i) { items.push({ id: "d" + i, text: visibleName(f) }); });
  if (folders.length && files.length) items.push("-");
  files.slice(0, 20).forEach(function (f, i) { items.push({ id: "f" + i, text: visibleName(f) }); });
  if (!items.length) items.push({ id: "", text: "Nothing yet", enabled: false });
  return items;
}

// ---- The grid -------------------------------------------------------------------------------------

// Columns of cells `cell` wide (gap included) in a width; at least one.
export function columnsFor(width, cell) {
  return Math.max(1, Math.floor(width / cell));
}

// The cells to ask for: those in the rows on screen and one screen ahead and behind, as a
// half-open range [first, end) of indexes.
export function wantedRange(scrollTop, viewHeight, rowHeight, columns, count, ahead) {
  const screens = ahead === undefined ? 1 : ahead;
  const top = Math.max(0, scrollTop - viewHeight * screens);
  const bottom = scrollTop + viewHeight * (1 + screens);
  const firstRow = Math.floor(top / rowHeight);
  const endRow = Math.ceil(bottom / rowHeight);
  return { first: Math.min(count, firstRow * columns), end: Math.min(count, endRow * columns) };
}

// Which thumbnails a folder view has out at once: `width` of them, but one out for `slowMs` and
// still unanswered (a giant picture the program reads for seconds) stops counting, so that the
// pictures after it are not held behind it; never more than `most` out in all.
export class AskSlots {
  constructor(width, slowMs, most) {
    this.width = width;
    this.slowMs = slowMs;
    this.most = most;
    this.out = new Map();  // key -> when it was asked
  }

  // Whether another may be asked at `now` (ms).
  free(now) {
    if (this.out.size >= this.most) return false;
    let counting = 0;
    for (const at of this.out.values()) if (now - at < this.slowMs) counting += 1;
    return counting < this.width;
  }

  asked(key, now) { this.out.set(key, now); }

  ended(key) { this.out.delete(key); }

  // In how many ms from `now` the next one out stops counting; -1 when none will.
  nextSlow(now) {
    let next = -1;
    for (const at of this.out.values()) {
      const left = at + this.slowMs - now;
      if (left > 0 && (next < 0 || left < next)) next = left;
    }
    return next;
  }
}

// The cells on screen only, as wantedRange with nothing ahead.
export function shownRange(scrollTop, viewHeight, rowHeight, columns, count) {
  return wantedRange(scrollTop, viewHeight, rowHeight, columns, count, 0);
}

// Where a key moves the selection in a grid of `count` cells, `columns` wide, `rows` rows to a
// screen. -1 (nothing selected) goes to the first cell for any movement key; null for a key
// that does not move.
export function moveIndex(index, key, columns, rows, count) {
  if (count <= 0) return null;
  const moves = {
    ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns,
    PageUp: -columns * Math.max(1, rows), PageDown: columns * Math.max(1, rows),
  };
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  if (!(key in moves)) return null;
  if (index < 0) return 0;
  const to = index + moves[key];
  if (key === "ArrowLeft" || key === "ArrowRight") return Math.max(0, Math.min(count - 1, to));
  if (to < 0) return key === "PageUp" ? index % columns : index;
  if (to >= count) {
    // Down from a row above the last, onto a short last row: its last cell.
    if (key === "ArrowUp") return index;
    const lastRowStart = Math.floor((count - 1) / columns) * columns;
    return index >= lastRowStart ? index : count - 1;
  }
  return to;
}

// A selection after a click: `selected` a Set of indexes, `anchor` the index a Shift-click
// extends from. Gives { selected, anchor }.
export function clickSelection(selected, anchor, index, shift, ctrl) {
  const out = new Set(ctrl ? selected : []);
  if (shift && anchor >= 0) {
    const a = Math.min(anchor, index);
    const b = Math.max(anchor, index);
    for (let i = a; i <= b; ++i) out.add(i);
    return { selected: out, anchor: anchor };
  }
  if (ctrl && selected.has(index)) {
    out.delete(index);
  } else {
    out.add(index);
  }
  return { selected: out, anchor: index };
}

// ---- The viewer's stage ---------------------------------------------------------------------------

// The picture's place when zoomed from `scale` to `next` about the point (px, py) of the stage:
// the picture's point under the pointer stays under it. ox, oy: the picture's top-left corner.
export function zoomAbout(ox, oy, scale, next, px, py) {
  const k = next / scale;
  return { x: px - (px - ox) * k, y: py - (py - oy) * k };
}

// The picture's top-left corner kept on the stage: centred along a side where it is smaller,
// else with no gap between its edge and the stage's.
export function clampOffset(x, y, width, height, stageWidth, stageHeight) {
  const along = function (o, size, room) {
    if (size <= room) return Math.round((room - size) / 2);
    return Math.min(0, Math.max(room - size, o));
  };
  return { x: along(x, width, stageWidth), y: along(y, height, stageHeight) };
}

// The next zoom step up or down from `scale` (image pixels per device pixel), among steps people
// know (fit aside); within 2 % to 3200 %.
const STEPS = [0.02, 0.05, 0.1, 0.125, 0.167, 0.25, 0.333, 0.5, 0.667, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 32];
export function zoomStep(scale, up) {
  if (up) {
    for (const s of STEPS) if (s > scale * 1.001) return s;
    return STEPS[STEPS.length - 1];
  }
  for (let i = STEPS.length - 1; i >= 0; --i) if (STEPS[i] < scale * 0.999) return STEPS[i];
  return STEPS[0];
}

// Whether a page `width` x `height` (CSS pixels) fills a screen `screenWidth` x `screenHeight` at
// `ratio` device pixels to a CSS pixel. At a fractional ratio each size is rounded to whole CSS
// pixels its own way, and the two may differ by one; at a whole one they are exact, and a window a
// pixel short of the screen does not fill it (a window manager leaving full screen may leave the
// window just so).
export function fillsScreen(width, height, screenWidth, screenHeight, ratio) {
  const slack = Number.isInteger(ratio) ? 0 : 1;
  return Math.abs(width - screenWidth) <= slack && Math.abs(height - screenHeight) <= slack;
}

// ---- Texts ------------------------------------------------------------------------------------------

// A size in bytes as the desktop writes it (GLib's g_format_size): bytes below 1000, then decimal
// units (1 kB is 1000 bytes) with one decimal, a tie rounded to the even digit as printf does, the
// unit held to its number by a no-break space.
export function byteSize(bytes) {
  const n = Number(bytes);
  if (!isFinite(n) || n < 0) return "";
  if (n < 1000) return n + (n === 1 ? " byte" : " bytes");
  const units = ["kB", "MB", "GB", "TB", "PB", "EB"];
  let u = 0;
  let factor = 1000;
  while (u < units.length - 1 && n >= factor * 1000) { factor *= 1000; ++u; }
  return oneDecimal(n / factor) + "\u00A0" + units[u];
}

// `v` with one decimal as printf's "%.1f" writes it. toFixed rounds a value exactly halfway up
// where printf rounds it to the even digit; the halfway values a double holds are the quarters.
function oneDecimal(v) {
  if (Number.isInteger(v * 4) && (v * 4) % 2 === 1) {
    const low = Math.floor(v * 10);
    return ((low % 2 === 0 ? low : low + 1) / 10).toFixed(1);
  }
  return v.toFixed(1);
}

// The value of the first attribute of `names` that `attributes` holds.
function attribute(attributes, names) {
  for (const n of names) {
    if (attributes[n] !== undefined && attributes[n] !== null && attributes[n] !== "") return attributes[n];
  }
  return undefined;
}

// A number of a value that may be a number, a text ("1/250"), or a list of numbers given as a
// rational ([1, 250]).
function numberOf(value) {
  if (typeof value === "number") return value;
  if (Array.isArray(value) && value.length === 2 && typeof value[0] === "number" && value[1]) {
    return value[0] / value[1];
  }
  if (typeof value === "string") {
    const m = /^\s*(-?[\d.]+)\s*\/\s*([\d.]+)\s*$/.exec(value);
    if (m && Number(m[2])) return Number(m[1]) / Number(m[2]);
    const n = Number(value);
    if (value.trim() && isFinite(n)) return n;
  }
  return NaN;
}

// A GPS coordinate of degrees, minutes and seconds (a list of three, or a text of them), with
// its reference ("N", "S", "E", "W"), as signed degrees; NaN when it cannot be read.
export function gpsDegrees(value, ref) {
  let parts = value;
  if (typeof value === "string") parts = value.split(/[\s,]+/).filter(Boolean).map(Number);
  if (typeof parts === "number") parts = [parts];
  if (!Array.isArray(parts) || !parts.length) return NaN;
  const nums = parts.map(numberOf);
  if (nums.some(function (n) { return !isFinite(n); })) return NaN;
  const deg = (nums[0] || 0) + (nums[1] || 0) / 60 + (nums[2] || 0) / 3600;
  return /^[SW]/i.test(String(ref || "")) ? -deg : deg;
}

function shutterText(value) {
  const t = numberOf(value);
  if (!isFinite(t) || t <= 0) return typeof value === "string" ? value : "";
  if (t >= 1) return (Math.round(t * 10) / 10) + " s";
  return "1/" + Math.round(1 / t) + " s";
}

// A date as a camera writes it (EXIF's "2024:05:06 07:08:09", or XMP's "2024-05-06T07:08:09";
// the camera's own clock, without a zone) as `locale` writes a date and a time (the page's own
// locale when not given): "May 6, 2024, 7:08:09 AM" in English of the United States, "06.05.2024,
// 07:08:09" in German. A date the camera did not know ("0000:00:00 00:00:00", blanks) is "";
// a text of another form, or no real day, stays as it is.
export function dateText(value, locale) {
  const text = String(value === undefined || value === null ? "" : value).trim();
  const m = /^(\d{4})[:-](\d{2})[:-](\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(text);
  if (!m) return /^[\s:0-]*$/.test(text) ? "" : text;
  const [year, month, day, hour, minute, second] = m.slice(1).map(function (v) { return Number(v || 0); });
  if (year === 0 && month === 0 && day === 0) return "";
  const date = new Date(Date.UTC(2000, month - 1, day, hour, minute, second));
  date.setUTCFullYear(year);
  if (month < 1 || month > 12 || date.getUTCDate() !== day || date.getUTCMonth() !== month - 1 ||
      hour > 23 || minute > 59 || second > 59) {
    return text;
  }
  const options = { dateStyle: "medium", timeZone: "UTC" };
  if (m[4] !== undefined) options.timeStyle = "medium";
  try {
    return new Intl.DateTimeFormat(locale || undefined, options).format(date);
  } catch (e) {
    // A locale the page cannot use: its own.
    return new Intl.DateTimeFormat(undefined, options).format(date);
  }
}

// A value for a person: lists joined, numbers rounded.
export function valueText(value) {
  if (Array.isArray(value)) return value.map(valueText).join(", ");
  if (typeof value === "number") return String(Math.round(value * 1000) / 1000);
  if (value && typeof value === "object") return JSON.stringify(value);
  return String(value);
}

// The rows of the properties panel, [label, text], from an info answer ("/getimage" info) and
// the file's size in bytes (or undefined); dates as `locale` writes them (the page's own when not
// given). Rows without a value are left out; `all` adds every other attribute below.
export function propertyRows(info, fileBytes, locale) {
  const rows = [];
  const a = (info && info.attributes) || {};
  const add = function (label, text) { if (text !== undefined && text !== "" && text !== null) rows.push([label, String(text)]); };
  if (info && info.width) {
    add("Size", (info.orientedWidth || info.width) + " × " + (info.orientedHeight || info.height) + " pixels");
  }
  add("File size", fileBytes === undefined ? undefined : byteSize(fileBytes));
  add("Format", info && info.format ? String(info.format).toUpperCase() : undefined);
  const taken = attribute(a, ["Exif:DateTimeOriginal", "DateTimeOriginal", "DateTime", "Exif:DateTimeDigitized"]);
  add("Date taken", taken === undefined ? undefined : dateText(taken, locale));
  const make = attribute(a, ["Make"]);
  const model = attribute(a, ["Model"]);
  let camera = model !== undefined ? String(model) : undefined;
  if (make !== undefined && camera !== undefined && !camera.toLowerCase().startsWith(String(make).toLowerCase())) {
    camera = make + " " + camera;
  } else if (camera === undefined && make !== undefined) {
    camera = String(make);
  }
  add("Camera", camera);
  add("Lens", attribute(a, ["Exif:LensModel", "LensModel", "Exif:LensMake"]));
  const exposure = [];
  const shutter = attribute(a, ["ExposureTime", "Exif:ExposureTime"]);
  if (shutter !== undefined) exposure.push(shutterText(shutter));
  const f = numberOf(attribute(a, ["FNumber", "Exif:FNumber"]));
  if (isFinite(f) && f > 0) exposure.push("f/" + (Math.round(f * 10) / 10));
  const iso = attribute(a, ["Exif:PhotographicSensitivity", "Exif:ISOSpeedRatings", "ISOSpeedRatings"]);
  if (iso !== undefined) exposure.push("ISO " + valueText(iso));
  const focal = numberOf(attribute(a, ["Exif:FocalLength", "FocalLength"]));
  if (isFinite(focal) && focal > 0) exposure.push((Math.round(focal * 10) / 10) + " mm");
  add("Exposure", exposure.filter(Boolean).join("  ") || undefined);
  const lat = gpsDegrees(attribute(a, ["GPS:Latitude"]), attribute(a, ["GPS:LatitudeRef"]));
  const lon = gpsDegrees(attribute(a, ["GPS:Longitude"]), attribute(a, ["GPS:LongitudeRef"]));
  if (isFinite(lat) && isFinite(lon)) add("GPS", lat.toFixed(6) + ", " + lon.toFixed(6));
  if (info && info.subimages > 1) add("Images", String(info.subimages));
  return rows;
}

// Every attribute as [name, text], by name.
export function attributeRows(info) {
  const a = (info && info.attributes) || {};
  return Object.keys(a).sort(naturalCompare).map(function (k) { return [k, valueText(a[k])]; });
}
