// The editor's and the batch conversion's pure parts: the edit list with undo and redo, the
// formats grouped from the program's answers, options made safe, kept names, sizes that fit and
// the time left.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const pages = process.env.PEL_PAGES_DIR || "pages";
const require = createRequire(import.meta.url);
const P = require(path.join(pages, "pelmora.js"));
const F = await import(pathToFileURL(path.join(pages, "formats.js")).href);
const E = await import(pathToFileURL(path.join(pages, "edit-list.js")).href);

test("the page's extensions are the image rows of the program's MIME table, in its order", () => {
  const table = fs.readFileSync(path.join(pages, "..", "tools", "mime", "mime-types.data"), "utf8");
  const rows = table.split("\n").filter((l) => l && !l.startsWith("#")).map((l) => l.trim().split(/\s+/));
  const expected = [];
  for (const [ext, type] of rows) {
    if (type && type.startsWith("image/") && !ext.startsWith("*") && !expected.includes(ext)) expected.push(ext);
  }
  assert.deepEqual(F.MIME_EXTENSIONS, expected);
});

test("edits undo and redo, a new edit drops what was undone, and resizes follow the turns", () => {
  const list = E.createEditList(P);
  const size = () => E.editedSize(600, 400, list.net(), P.swapsSides, F.fitSize);
  list.push({ kind: "turn", name: "rotateRight" });
  list.push({ kind: "resize", width: 300, height: 300 });
  assert.deepEqual(list.net(), { orientation: 6, box: { width: 300, height: 300 } });
  assert.deepEqual(size(), { width: 200, height: 300 });
  // Turned back: the box turns with the picture.
  list.push({ kind: "turn", name: "rotateLeft" });
  list.push({ kind: "resize", width: 1000, height: 150 });
  assert.deepEqual(list.net(), { orientation: 1, box: { width: 300, height: 150 } });
  assert.deepEqual(size(), { width: 225, height: 150 });
  assert.ok(list.undo());
  assert.ok(list.undo());
  assert.deepEqual(list.net().orientation, 6);
  assert.ok(list.redo());
  assert.equal(list.net().orientation, 1);
  assert.ok(list.canRedo());
  list.push({ kind: "turn", name: "flipHorizontal" });
  assert.equal(list.canRedo(), false);
  assert.equal(list.redo(), false);
  assert.equal(list.list().length, 4);
  while (list.undo());
  assert.equal(list.undo(), false);
  assert.deepEqual(list.net(), { orientation: 1, box: null });
  assert.deepEqual(size(), { width: 600, height: 400 });
  list.redo();
  list.clear();
  assert.equal(list.canUndo() || list.canRedo(), false);
});

test("formats are grouped from the answers per extension; the chosen name decides the format", () => {
  const formats = F.groupFormats(["jpg", "png", "jpeg", "xyz", "tif", "tiff", "avif"],
    ["jpeg", "png", "jpeg", null, "tiff", "tiff", "heif"]);
  assert.deepEqual(formats.map((f) => [f.format, f.label, f.extensions]), [
    ["jpeg", "JPEG", ["jpg", "jpeg"]], ["png", "PNG", ["png"]], ["tiff", "TIFF", ["tif", "tiff"]],
    ["heif", "HEIF / AVIF", ["avif"]]]);
  assert.equal(F.formatOfPath(formats, "/a/b.JPEG").format, "jpeg");
  assert.equal(F.formatOfPath(formats, "/a/b.xyz"), null);
  assert.equal(F.formatOfPath(formats, "/a.jpg/b"), null);
  assert.deepEqual(F.chooserFilters(formats)[0], { name: "JPEG", extensions: ["jpg", "jpeg"] });
});

test("options are made safe and become the codec's config", () => {
  const rows = [
    ["jpeg", undefined, { quality: 90 }],
    ["webp", { quality: 50 }, { quality: 50 }],
    ["heif", { quality: "70" }, { quality: 70 }],
    ["jpeg", { quality: 0 }, { quality: 90 }],
    ["jpeg", { quality: 101 }, { quality: 90 }],
    ["png", { compression: "9" }, { compression: "9" }],
    ["png", { compression: "rm -rf" }, { compression: "6" }],
    ["tiff", { compression: "zip" }, { compression: "zip" }],
    ["bmp", { quality: 5 }, {}],
  ];
  for (const [format, values, expected] of rows) assert.deepEqual(F.cleanOptions(format, values), expected, format);
  assert.deepEqual(F.conversionConfig("jpeg", { quality: 50 }, { width: 1920, height: 1080 }, true),
    { quality: 50, width: 1920, height: 1080, orient: true });
  assert.deepEqual(F.conversionConfig("bmp", {}, null, false), {});
  assert.deepEqual(F.conversionConfig("png", { compression: "1" }, null, false),
    { attributes: { "png:compressionLevel": 1 } });
  assert.deepEqual(F.conversionConfig("tiff", { compression: "zip" }, null, true), { compression: "zip", orient: true });
});

test("options are remembered per format through the defaults plugin", async () => {
  const store = new Map();
  const plugin = async (name, command, payload) => {
    assert.equal(name, "defaults");
    assert.equal(payload.type, "string");
    if (command === "set") store.set(payload.key, payload.value);
    return command === "get" ? (store.get(payload.key) || "") : true;
  };
  assert.deepEqual(await F.rememberedOptions(plugin, "jpeg"), { quality: 90 });
  await F.rememberOptions(plugin, "jpeg", { quality: 42 });
  await F.rememberOptions(plugin, "png", { compression: "1" });
  assert.deepEqual(await F.rememberedOptions(plugin, "jpeg"), { quality: 42 });
  assert.deepEqual(await F.rememberedOptions(plugin, "webp"), { quality: 90 });
  assert.deepEqual(await F.rememberedOptions(plugin, "png"), { compression: "1" });
  store.set("convert.options.jpeg", "{not json");
  assert.deepEqual(await F.rememberedOptions(plugin, "jpeg"), { quality: 90 });
});

test("the batch offers the format chosen last time while it is written, else WebP, else the first", async () => {
  const formats = [{ format: "jpeg" }, { format: "png" }, { format: "webp" }];
  const rows = [
    [formats, "png", "png"],
    [formats, "", "webp"],
    [formats, "jpegxl", "webp"],  // no longer written
    [formats, null, "webp"],
    [[{ format: "jpeg" }, { format: "png" }], "", "jpeg"],
    [[], "png", ""],
  ];
  for (const [list, remembered, first] of rows) assert.equal(F.initialFormat(list, remembered), first, String(remembered));
  // Kept through the defaults plugin, and read back as it was kept.
  const store = new Map();
  const plugin = async (name, command, payload) => {
    if (command === "set") store.set(payload.key, payload.value);
    return command === "get" ? (store.get(payload.key) || "") : true;
  };
  assert.equal(await F.rememberedFormat(plugin), "");
  await F.rememberFormat(plugin, "png");
  assert.equal(await F.rememberedFormat(plugin), "png");
  assert.equal(F.initialFormat(formats, await F.rememberedFormat(plugin)), "png");
  // A plugin that fails remembers nothing and breaks nothing.
  const failing = async () => { throw new Error("no defaults"); };
  await F.rememberFormat(failing, "png");
  assert.equal(await F.rememberedFormat(failing), "");
});

test("a kept copy takes the first free number", async () => {
  const taken = new Set(["a (1).webp", "a (2).webp"]);
  assert.equal(await F.keptName("a.webp", async (n) => taken.has(n)), "a (3).webp");
  assert.equal(await F.keptName("photo.2024.jpg", async () => false), "photo.2024 (1).jpg");
  assert.equal(await F.keptName("README", async () => false), "README (1)");
});

test("sizes fit inside the box with the aspect kept and are never enlarged; time left", () => {
  const rows = [
    [6000, 4000, 1920, 1920, 1920, 1280],
    [4000, 6000, 1920, 1920, 1280, 1920],
    [100, 50, 1920, 1920, 100, 50],
    [1000, 10, 10, 0, 10, 1],
    [1000, 500, 0, 100, 200, 100],
  ];
  for (const [w, h, bw, bh, ew, eh] of rows) assert.deepEqual(F.fitSize(w, h, bw, bh), { width: ew, height: eh });
  assert.equal(F.timeLeftText(10000, 0, 10), "");
  assert.equal(F.timeLeftText(10000, 5, 10), "about 10 seconds left");
  assert.equal(F.timeLeftText(60000, 1, 4), "about 3 minutes left");
  assert.equal(F.timeLeftText(1000, 10, 10), "");
});

test("failures are told in a person's words", () => {
  const rows = [
    ["Premature end of JPEG file", "cut.jpg is damaged (it ends early)."],
    ["cancelled", "cut.jpg was not converted: the conversion was cancelled."],
    ["Permission denied", "Pelmora may not write into /out."],
    ["cannot write /out/cut.webp: no space left in /out", "There is no room left in /out for cut.webp."],
    ["no writer for files of type .xyz", "Pelmora cannot save pictures as .webp."],
  ];
  for (const [text, expected] of rows) assert.equal(F.conversionFailure("/in/cut.jpg", "/out/cut.webp", text), expected);
});

test("the conversion's and the editor's texts show every name as a caption does", async () => {
  const pure = await import(pathToFileURL(path.join(pages, "pure.js")).href);
  const C = await import(pathToFileURL(path.join(pages, "convert-plan.js")).href);
  const { createEditorDocument } = await import(pathToFileURL(path.join(pages, "editor-save.js")).href);
  P.showNamesWith(pure.shownMessage, pure.captionName);
  const cap = pure.captionName;  // its own forms are checked in pure.test.mjs
  try {
    for (const name of ["cat\u202Egnp", "two\nlines\t\u0085", "\u05E9\u05DC\u05D5\u05DD", "plain"]) {
      const where = JSON.stringify(name);
      const src = "/in/" + name + ".jpg";
      const out = "/" + name;
      const dst = out + "/" + name + ".webp";
      const doc = createEditorDocument(P, { base: "https://pelmora", file: src, formats: async () => [] });
      const rows = [
        [F.conversionFailure(src, dst, "Premature end of JPEG file"), cap(name + ".jpg") + " is damaged (it ends early)."],
        [F.conversionFailure(src, dst, "Permission denied"), "Pelmora may not write into " + cap(out) + "."],
        [F.conversionFailure(src, dst, "no space left"), "There is no room left in " + cap(out) + " for " + cap(name + ".webp") + "."],
        [F.conversionFailure(src, "/out/x." + name, "no writer"), "Pelmora cannot save pictures as " + cap("." + name) + "."],
        [C.existingQuestion(1, out), "1 picture already exists in " + cap(out) +
          ". Replace it, skip it, or keep both (the new one gets a number)?"],
        [doc.failureText(dst, "Permission denied"), "Pelmora may not write " + cap(dst) + "."],
        [doc.failureText(dst, "Premature end"), cap(name + ".jpg") + " is damaged (it ends early), so it cannot be saved as another file."],
        [doc.failureText(dst, "no space"), "There is no room left in " + cap(out) + " for " + cap(name + ".webp") + "."],
        [doc.failureText(dst, "no such file"), "The folder " + cap(out) + " does not exist."],
        [doc.failureText(dst, "bad"), "Could not save as " + cap(name + ".webp") + ": bad"],
      ];
      for (const [text, expected] of rows) {
        assert.equal(text, expected, where);
        assert.doesNotMatch(text, /[\u0000-\u001F\u0085\u202E]/, where);
      }
    }
  } finally {
    P.showNamesWith(function (text) { return text; }, function (text) { return text; });
  }
});
