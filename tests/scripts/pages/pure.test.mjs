// The folder browser's and the viewer's arithmetic and texts (pages/pure.js): order, grid ranges
// and key moves, selection, zoom about a point, and the properties of a photo's attributes.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";

const M = await import(pathToFileURL(path.resolve(process.env.PEL_PAGES_DIR || "pages", "pure.js")).href);

test("folders come first, pictures in natural order or newest first, hidden entries left out", () => {
  const entries = [
    { name: "10.jpg", mtime: 5 }, { name: "2.jpg", mtime: 9 }, { name: "b", isDirectory: true },
    { name: "A", isDirectory: true }, { name: ".hidden.jpg", mtime: 1 }, { name: "1.JPG", mtime: 9 },
  ];
  assert.deepEqual(M.sortEntries(entries, "name").map((e) => e.name), ["A", "b", "1.JPG", "2.jpg", "10.jpg"]);
  assert.deepEqual(M.sortEntries(entries, "date").map((e) => e.name), ["A", "b", "1.JPG", "2.jpg", "10.jpg"].slice(0, 2)
    .concat(["1.JPG", "2.jpg", "10.jpg"]));
  assert.deepEqual(M.sortEntries([{ name: "old", mtime: 1 }, { name: "new", mtime: 7 }], "date").map((e) => e.name), ["new", "old"]);
});

test("paths: the folder above, the steps of a path, recent lists", () => {
  const rows = [["/a/b/c", "/a/b"], ["/a/b/", "/a"], ["/a", "/"], ["/", "/"]];
  for (const [p, up] of rows) assert.equal(M.parentFolder(p), up, p);
  assert.deepEqual(M.crumbs("/home/u").map((c) => c.path), ["/", "/home", "/home/u"]);
  const list = Array.from({ length: 20 }, (_, i) => "/f" + i);
  const after = M.remember(list, "/f5", 20);
  assert.equal(after[0], "/f5");
  assert.equal(after.length, 20);
  assert.equal(after.filter((x) => x === "/f5").length, 1);
  assert.equal(M.remember(list, "/new", 20).length, 20, "at most 20");
  assert.deepEqual(M.remember(null, "/x", 20), ["/x"]);
});

test("the grid asks for the rows on screen and one screen either side, never past the ends", () => {
  // 200-px rows, 5 columns, a 600-px view: 3 rows on screen.
  assert.deepEqual(M.wantedRange(0, 600, 200, 5, 1000, 1), { first: 0, end: 30 });
  assert.deepEqual(M.wantedRange(2000, 600, 200, 5, 1000, 1), { first: 35, end: 80 });
  assert.deepEqual(M.shownRange(2000, 600, 200, 5, 1000), { first: 50, end: 65 });
  assert.deepEqual(M.wantedRange(0, 600, 200, 5, 7, 1), { first: 0, end: 7 });
  assert.deepEqual(M.wantedRange(0, 600, 200, 5, 0, 1), { first: 0, end: 0 });
  // Half a row scrolled: that row is still asked for.
  assert.deepEqual(M.shownRange(100, 600, 200, 5, 1000), { first: 0, end: 20 });
  assert.equal(M.columnsFor(100, 176), 1);
  assert.equal(M.columnsFor(900, 176), 5);
});

test("keys move the selection within the grid", () => {
  // 4 columns, 10 cells (last row short: 8, 9), 2 rows a screen.
  const rows = [
    [-1, "ArrowRight", 0], [-1, "End", 9], [0, "ArrowLeft", 0], [3, "ArrowRight", 4],
    [9, "ArrowRight", 9], [1, "ArrowDown", 5], [6, "ArrowDown", 9], [9, "ArrowDown", 9],
    [8, "ArrowDown", 8], [2, "ArrowUp", 2], [6, "ArrowUp", 2], [1, "PageDown", 9],
    [9, "PageUp", 1], [2, "PageUp", 2], [5, "Home", 0], [5, "x", null],
  ];
  for (const [from, key, to] of rows) assert.equal(M.moveIndex(from, key, 4, 2, 10), to, from + " " + key);
  assert.equal(M.moveIndex(0, "ArrowRight", 4, 2, 0), null);
});

test("clicks select one, Ctrl adds or removes, Shift takes the range from the anchor", () => {
  let s = M.clickSelection(new Set(), -1, 3, false, false);
  assert.deepEqual([...s.selected], [3]);
  s = M.clickSelection(s.selected, s.anchor, 6, true, false);
  assert.deepEqual([...s.selected].sort(), [3, 4, 5, 6]);
  assert.equal(s.anchor, 3);
  s = M.clickSelection(s.selected, s.anchor, 4, false, true);
  assert.deepEqual([...s.selected].sort(), [3, 5, 6]);
  s = M.clickSelection(s.selected, s.anchor, 9, false, true);
  assert.deepEqual([...s.selected].sort(), [3, 5, 6, 9]);
  s = M.clickSelection(s.selected, s.anchor, 1, false, false);
  assert.deepEqual([...s.selected], [1]);
});

test("zooming about a point keeps the picture's point under it; the picture stays on the stage", () => {
  // The picture at (10, 20), scale 0.5 -> 1 about (110, 70): its point there was (100, 50) CSS
  // pixels in, (200, 100) after, still under (110, 70).
  assert.deepEqual(M.zoomAbout(10, 20, 0.5, 1, 110, 70), { x: -90, y: -30 });
  // Smaller than the stage: centred; larger: no gap at either edge.
  assert.deepEqual(M.clampOffset(500, -7, 100, 50, 400, 300), { x: 150, y: 125 });
  assert.deepEqual(M.clampOffset(50, 50, 800, 600, 400, 300), { x: 0, y: 0 });
  assert.deepEqual(M.clampOffset(-900, -900, 800, 600, 400, 300), { x: -400, y: -300 });
  assert.deepEqual(M.clampOffset(-100, -100, 800, 600, 400, 300), { x: -100, y: -100 });
});

test("the properties of a photo: camera, lens, exposure, GPS from lists and texts", () => {
  const info = {
    format: "jpeg", width: 6000, height: 4000, orientedWidth: 4000, orientedHeight: 6000, subimages: 1,
    attributes: {
      Make: "Canon", Model: "Canon EOS R5", "Exif:LensModel": "RF24-105mm F4 L IS USM",
      ExposureTime: 0.004, FNumber: 8, "Exif:PhotographicSensitivity": 100, "Exif:FocalLength": 50,
      "Exif:DateTimeOriginal": "2024:06:01 12:30:00",
      "GPS:Latitude": [48, 51, 29.5], "GPS:LatitudeRef": "N", "GPS:Longitude": [2, 17, 40.2], "GPS:LongitudeRef": "W",
    },
  };
  const rows = Object.fromEntries(M.propertyRows(info, 5 * 1024 * 1024, "en-GB"));
  assert.equal(rows.Size, "4000 × 6000 pixels");
  assert.equal(rows["File size"], "5.2\u00A0MB");
  assert.equal(rows.Format, "JPEG");
  assert.equal(rows.Camera, "Canon EOS R5");
  assert.equal(rows.Lens, "RF24-105mm F4 L IS USM");
  assert.equal(rows.Exposure, "1/250 s  f/8  ISO 100  50 mm");
  assert.equal(rows["Date taken"], "1 Jun 2024, 12:30:00");
  assert.equal(rows.GPS, "48.858194, -2.294500");
  // Make not part of the model; rationals as pairs or texts; GPS as text.
  const other = Object.fromEntries(M.propertyRows({ width: 1, height: 1, attributes: {
    Make: "NIKON", Model: "D750", ExposureTime: "1/60", FNumber: [28, 10],
    "GPS:Latitude": "10 30 0", "GPS:LatitudeRef": "S", "GPS:Longitude": "20 0 0",
  } }));
  assert.equal(other.Camera, "NIKON D750");
  assert.equal(other.Exposure, "1/60 s  f/2.8");
  assert.equal(other.GPS, "-10.500000, 20.000000");
  // Nothing known: no empty rows.
  assert.deepEqual(M.propertyRows({ width: 2, height: 3, attributes: {} }).map((r) => r[0]), ["Size"]);
  assert.deepEqual(M.attributeRows({ attributes: { b: [1, 2], a: "x" } }), [["a", "x"], ["b", "1, 2"]]);
});

test("names that are no UTF-8 show their escaped bytes as U+FFFD", () => {
  // "x\xFF.jpg" reaches the page as x U+EFFF .jpg; its twin is a real x U+FFFD .jpg.
  const escaped = "x\uEFFF.jpg";
  const twin = "x\uFFFD.jpg";
  assert.equal(M.shownName(escaped), twin);
  assert.equal(M.shownName("caf\uEFE9 \uEF80\uEFFF"), "caf\uFFFD \uFFFD\uFFFD");
  // Next to the escapes nothing changes: U+EF7F and U+F000 are characters like any.
  assert.equal(M.shownName("\uEF7F\uF000 é 😀"), "\uEF7F\uF000 é 😀");
  assert.equal(M.shownName(5), "5");
});

test("a camera's date as the person's locale writes it; unknown dates left out, other texts kept", () => {
  const rows = [
    // value, locale, shown
    ["2024:05:06 07:08:09", "en-US", "May 6, 2024, 7:08:09 AM"],
    ["2024:05:06 07:08:09", "en-GB", "6 May 2024, 07:08:09"],
    ["2024:05:06 07:08:09", "de-DE", "06.05.2024, 07:08:09"],
    ["2024:05:06 23:59:59", "de-DE", "06.05.2024, 23:59:59"],  // the camera's clock: no zone moves it
    ["2024-05-06T07:08:09+02:00", "de-DE", "06.05.2024, 07:08:09"],
    ["2024:05:06", "de-DE", "06.05.2024"],
    [" 2024:12:31 00:00:00 ", "en-GB", "31 Dec 2024, 00:00:00"],
    ["0000:00:00 00:00:00", "en-GB", ""],
    ["    :  :     :  :  ", "en-GB", ""],
    ["2024:02:30 10:00:00", "en-GB", "2024:02:30 10:00:00"],  // no such day
    ["2024:05:06 25:00:00", "en-GB", "2024:05:06 25:00:00"],
    ["last summer", "en-GB", "last summer"],
  ];
  for (const [value, locale, shown] of rows) assert.equal(M.dateText(value, locale), shown, value + " " + locale);
  // A locale the page cannot use falls back to its own rather than failing.
  assert.match(M.dateText("2024:05:06 07:08:09", "not a locale!"), /2024/);
  const taken = (value) => Object.fromEntries(M.propertyRows({ width: 1, height: 1, attributes: value }, undefined, "de-DE"));
  assert.equal(taken({ DateTime: "2020:01:02 03:04:05" })["Date taken"], "02.01.2020, 03:04:05");
  assert.equal(taken({ "Exif:DateTimeOriginal": "0000:00:00 00:00:00" })["Date taken"], undefined);
});

test("a file is a picture by its type where the desktop names it, else by what its reader says of it", () => {
  const types = ["jpg", "png", "tif"];
  const rows = [
    // extension, the codec reads such files, how a file is known to be a picture
    ["jpg", true, "type"],
    ["JPG", true, "type"],
    ["env", true, "content"],
    ["rgba", true, "content"],
    ["jfif", true, "content"],
    ["tif", false, ""],
    ["txt", false, ""],
    ["", true, ""],
  ];
  for (const [ext, reads, test] of rows) assert.equal(M.pictureTest(ext, reads, types), test, ext);
});

test("a name in a caption shows every control and direction character, and is held apart in a title", () => {
  const rows = [
    ["holiday\u202Egpj.exe", "holiday<U+202E>gpj.exe"],
    ["two\nlines\r.png", "two<U+000A>lines<U+000D>.png"],
    ["tab\tnul\u0000del\u007F.png", "tab<U+0009>nul<U+0000>del<U+007F>.png"],
    ["c1\u0085 \u200E\u200F\u061C\u2028\u2029.png", "c1<U+0085> <U+200E><U+200F><U+061C><U+2028><U+2029>.png"],
    ["\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", "<U+202A><U+202B><U+202C><U+202D><U+2066><U+2067><U+2068><U+2069>"],
    ["x\uEFFF.png", "x\uFFFD.png"],
    ["café 😀 \u200D.png", "café 😀 \u200D.png"],  // nothing else changes (a joiner stays)
  ];
  for (const [name, shown] of rows) assert.equal(M.visibleName(name), shown, JSON.stringify(name));
  // Only a name with letters written from right to left is isolated in a longer text.
  assert.equal(M.captionName("a\u202E.png"), "a<U+202E>.png");
  assert.equal(M.captionName("\u05E9\u05DC\u05D5\u05DD.png"), "\u2068\u05E9\u05DC\u05D5\u05DD.png\u2069");
  assert.equal(M.captionName("\u{10900}.png"), "\u2068\u{10900}.png\u2069");  // Phoenician
  const element = { textContent: "", dir: "" };
  M.showName(element, "a\u202Eb");
  assert.deepEqual(element, { textContent: "a<U+202E>b", dir: "auto" });
});

test("a message shows what the program quoted as captions do, keeping the isolates of its names", () => {
  const rows = [
    ["Opened \u2068\u05D0.png\u2069.", "Opened \u2068\u05D0.png\u2069."],
    ["cannot remove [/p/a\u202Egnp.png\n]: x\uEF81", "cannot remove [/p/a<U+202E>gnp.png<U+000A>]: x\uFFFD"],
    ["tab\t esc\u001B c1\u009B lrm\u200E lri\u2066", "tab<U+0009> esc<U+001B> c1<U+009B> lrm<U+200E> lri<U+2066>"],
    ["3 pictures, 1 folder", "3 pictures, 1 folder"],
  ];
  for (const [text, shown] of rows) {
    assert.equal(M.shownMessage(text), shown, JSON.stringify(text));
    assert.equal(M.shownMessage(shown), shown, "shown twice " + JSON.stringify(text));
  }
});

test("the Recent menu shows each path as a caption does; its rows lead back to the exact paths", () => {
  const folders = ["/p/a\u202Egnp", "/p/two\nlines", "/p/\u05D0"];
  const files = ["/p/plain.png"];
  assert.deepEqual(M.recentItems(folders, files), [
    { id: "d0", text: "/p/a<U+202E>gnp" }, { id: "d1", text: "/p/two<U+000A>lines" }, { id: "d2", text: "/p/\u05D0" },
    "-", { id: "f0", text: "/p/plain.png" },
  ]);
  assert.deepEqual(M.recentItems([], files), [{ id: "f0", text: "/p/plain.png" }]);
  assert.deepEqual(M.recentItems([], []), [{ id: "", text: "Nothing yet", enabled: false }]);
  const many = Array.from({ length: 25 }, (_, i) => "/f" + i);
  assert.equal(M.recentItems(many, many).length, 41);
});

test("the Recent menu leaves out what the file system says is gone, and keeps what it cannot say of", () => {
  const paths = ["/p/a.png", "/p/trashed.png", "/p/unknown.png", "/p/b.png"];
  assert.deepEqual(M.presentPaths(paths, [true, false, null, true]), ["/p/a.png", "/p/unknown.png", "/p/b.png"]);
  assert.deepEqual(M.presentPaths(paths, [false, false, false, false]), []);
  // The rows then lead to the paths still there.
  const files = M.presentPaths(paths, [false, true, true, true]);
  assert.deepEqual(M.recentItems([], files).map((r) => r.text), ["/p/trashed.png", "/p/unknown.png", "/p/b.png"]);
});

// What GLib's g_format_size itself writes for these sizes (the desktop's file properties show
// sizes so): bytes below 1000, decimal units with one decimal, halfway values rounded to the even
// digit (1250 and 2250, as printf; 1050 and 1150 are not halfway as doubles), "1000.0 kB" just
// below a megabyte as GLib writes it, and the unit held to its number by a no-break space.
test("sizes are written as the desktop writes them", () => {
  const rows = [
    [0, "0 bytes"], [1, "1 byte"], [2, "2 bytes"], [999, "999 bytes"],
    [1000, "1.0 kB"], [1049, "1.0 kB"], [1050, "1.1 kB"], [1149, "1.1 kB"], [1150, "1.1 kB"],
    [1250, "1.2 kB"], [1750, "1.8 kB"], [2250, "2.2 kB"], [99949, "99.9 kB"], [99950, "100.0 kB"],
    [999949, "999.9 kB"], [999950, "1000.0 kB"], [999999, "1000.0 kB"],
    [1000000, "1.0 MB"], [1001135, "1.0 MB"], [1048576, "1.0 MB"], [1250000, "1.2 MB"],
    [999999999, "1000.0 MB"], [1000000000, "1.0 GB"], [3250000000, "3.2 GB"],
    [1500000000000, "1.5 TB"], [1e15, "1.0 PB"], [9007199254740991, "9.0 PB"],
  ];
  for (const [n, text] of rows) assert.equal(M.byteSize(n), text.replace(" ", n < 1000 ? " " : "\u00A0"), String(n));
  for (const bad of [-1, NaN, Infinity, "x"]) assert.equal(M.byteSize(bad), "", String(bad));
  assert.equal(M.byteSize("1001135"), "1.0\u00A0MB");
});

test("a page fills its screen at its exact size, within a pixel only at a fractional scale", () => {
  const rows = [
    [1280, 800, 1280, 800, 1, true],
    [1279, 799, 1280, 800, 1, false], // a window manager's way out of full screen
    [1024, 800, 1280, 800, 1, false],
    [640, 400, 640, 400, 2, true],
    [639, 400, 640, 400, 2, false],
    [1092, 614, 1093, 614, 1.25, true], // 1366 x 768 device pixels, rounded each its own way
    [1090, 614, 1093, 614, 1.25, false],
  ];
  for (const [w, h, sw, sh, ratio, fills] of rows) {
    assert.equal(M.fillsScreen(w, h, sw, sh, ratio), fills, `${w}x${h} on ${sw}x${sh} at ${ratio}`);
  }
});

test("a folder's slow thumbnails stop holding back the ones after them, up to a bound in all", () => {
  const slots = new M.AskSlots(2, 250, 3);
  slots.asked("giant-1", 0);
  slots.asked("giant-2", 10);
  assert.equal(slots.free(100), false, "two out and counting");
  assert.equal(slots.nextSlow(100), 150, "giant-1 turns slow 250 ms after it was asked");
  assert.equal(slots.free(250), true, "giant-1 no longer counts");
  slots.asked("photo-1", 250);
  assert.equal(slots.free(260), false, "giant-2 and photo-1 count");
  assert.equal(slots.free(400), false, "three out: the bound, slow ones included");
  assert.equal(slots.nextSlow(400), 100, "photo-1's turn is next; giant-2's has passed");
  slots.ended("photo-1");
  assert.equal(slots.free(400), true, "an answer frees its slot");
  slots.ended("giant-1");
  slots.ended("giant-2");
  assert.equal(slots.nextSlow(400), -1, "none out");
});
