// The editor's document (pages/editor-save.js) against a program kept in memory: what counts as
// unsaved as edits are made, undone and saved, and what each save writes (a turn alone on a
// JPEG is its orientation tag; a resize is one conversion; a turn with a resize goes through a
// lossless file beside the target, which is removed whatever happens).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const pages = process.env.PEL_PAGES_DIR || "pages";
const require = createRequire(import.meta.url);
const Pelmora = require(path.join(pages, "pelmora.js"));
const { createEditorDocument } = await import(pathToFileURL(path.join(pages, "editor-save.js")).href);

const FORMATS = [
  { format: "jpeg", label: "JPEG", extensions: ["jpg", "jpeg"] },
  { format: "png", label: "PNG", extensions: ["png"] },
  { format: "webp", label: "WebP", extensions: ["webp"] },
];

// The program: files (path -> { format, width, height, orientation }) and every "/getimage" POST
// and plugin call made, in order. `failing` names a POST action that fails with its reason.
function program(files, failing) {
  const posts = [];
  const calls = [];
  const turnSides = (o) => o >= 5;
  const P = Object.assign({}, Pelmora, {
    imageInfo: async (base, p) => {
      const f = files.get(p);
      if (!f) throw new Error("There is no file " + p);
      const turned = turnSides(f.orientation || 1);
      return { format: f.format, width: f.width, height: f.height, orientation: f.orientation || 1, nchannels: 3,
        orientedWidth: turned ? f.height : f.width, orientedHeight: turned ? f.width : f.height };
    },
    imagePost: async (base, options) => {
      posts.push(options);
      if (failing && options.action === failing[0]) throw new Error(failing[1]);
      if (options.action === "modify_orientation") files.get(options.source).orientation = options.orientation;
      if (options.action === "transform" || options.action === "convert") {
        files.set(options.dest || options.dst, Object.assign({}, files.get(options.source || options.src)));
      }
      return "true";
    },
    plugin: async (name, command, payload) => {
      calls.push([name, command, payload]);
      if (name === "fs" && command === "remove") return files.delete(payload.path);
      if (name === "fs" && command === "realpath") return payload.path;
      // A file's facts: its times are whole seconds, all in the same one; its digest is its content.
      const f = files.get(payload && payload.path);
      if (name === "fs" && command === "stat") return f ? { size: JSON.stringify(f).length, mtime: 1000, btime: 1000 } : "Error occurred. (File not found)";
      if (name === "fs" && command === "digest") return f ? JSON.stringify(f) : "Failed to calcuate digest";
      if (name === "defaults" && command === "get") return "";
      return true;
    },
    fileExists: async (p) => files.has(p),
  });
  return { P, posts, calls };
}

function editorOn(file, picture, failing) {
  const files = new Map([[file, picture]]);
  const p = program(files, failing);
  const doc = createEditorDocument(p.P, { base: "https://pelmora", file, formats: async () => FORMATS });
  return { doc, files, posts: p.posts, calls: p.calls };
}

const turn = (name) => ({ kind: "turn", name });
const resize = (width, height) => ({ kind: "resize", width, height });

test("what is unsaved: edits in force that turn or shrink the picture", async () => {
  // [edits (null: undo), unsaved, the size they give the 600 x 400 picture]
  const rows = [
    [[], false, "600x400"],
    [[turn("rotateRight")], true, "400x600"],
    [[turn("rotateRight"), turn("rotateLeft")], false, "600x400"],
    [[turn("rotateRight"), turn("rotateRight"), turn("rotateRight"), turn("rotateRight")], false, "600x400"],
    [[turn("flipHorizontal"), turn("flipVertical")], true, "600x400"],
    [[turn("flipHorizontal"), turn("flipVertical"), turn("rotateRight"), turn("rotateRight")], false, "600x400"],
    [[resize(1000, 1000)], false, "600x400"],
    [[resize(600, 400)], false, "600x400"],
    [[resize(300, 300)], true, "300x200"],
    [[resize(300, 300), null], false, "600x400"],
    [[turn("rotateLeft"), resize(400, 600)], true, "400x600"],
    [[turn("rotateLeft"), null, resize(400, 600)], true, "400x267"],
  ];
  for (const [list, unsaved, size] of rows) {
    const { doc } = editorOn("/p/a.jpg", { format: "jpeg", width: 600, height: 400 });
    assert.equal(doc.unsaved(), false, "nothing read yet");
    await doc.read();
    for (const e of list) {
      if (e) doc.edits.push(e);
      else doc.edits.undo();
    }
    const label = JSON.stringify(list);
    assert.equal(doc.unsaved(), unsaved, label);
    const r = doc.resultSize();
    assert.equal(r.width + "x" + r.height, size, label);
    // Redone, then undone back to the file as saved: nothing is unsaved.
    while (doc.edits.undo());
    assert.equal(doc.unsaved(), false, label);
  }
});

test("Save: a turn alone on a JPEG is its orientation tag, and then nothing is unsaved", async () => {
  // A photo whose tag already turns it: the new tag is the two turns together.
  const { doc, files, posts } = editorOn("/p/a.jpg", { format: "jpeg", width: 600, height: 400, orientation: 6 });
  await doc.read();
  assert.deepEqual(doc.shownSize(), { width: 400, height: 600 });
  doc.edits.push(turn("rotateRight"));
  assert.equal(doc.unsaved(), true);
  await doc.save();
  assert.deepEqual(posts, [{ action: "modify_orientation", source: "/p/a.jpg", orientation: 3 }]);
  await doc.read();
  assert.equal(doc.unsaved(), false);
  assert.equal(files.get("/p/a.jpg").orientation, 3);
  assert.deepEqual(doc.shownSize(), { width: 600, height: 400 });
  assert.equal(doc.edits.canUndo(), false);
});

test("Save: a turn alone on another format turns the file into itself; a resize re-encodes it", async () => {
  const png = editorOn("/p/b.png", { format: "png", width: 600, height: 400 });
  await png.doc.read();
  png.doc.edits.push(turn("flipHorizontal"));
  await png.doc.save();
  assert.deepEqual(png.posts, [{ action: "transform", source: "/p/b.png", dest: "/p/b.png", transform: 4 }]);

  const shrunk = editorOn("/p/b.png", { format: "png", width: 600, height: 400 });
  await shrunk.doc.read();
  shrunk.doc.edits.push(resize(300, 300));
  await shrunk.doc.save();
  assert.equal(shrunk.posts.length, 1);
  const { jid, ...convert } = shrunk.posts[0];
  assert.match(jid, /^editor-/);
  assert.deepEqual(convert, { action: "convert", src: "/p/b.png", dst: "/p/b.png", cancelable: true,
    config: { attributes: { "png:compressionLevel": 6 }, width: 300, height: 300, orient: true } });
});

test("a turn with a resize is turned into a lossless file first, removed whether the save works or not", async () => {
  for (const failing of [null, ["convert", "No space left on device"]]) {
    const { doc, files, posts, calls } = editorOn("/p/a.jpg", { format: "jpeg", width: 600, height: 400 }, failing);
    await doc.read();
    doc.edits.push(turn("rotateRight"));
    doc.edits.push(resize(200, 200));
    const saving = doc.saveAs("/q/a.webp", { format: "webp" }, { quality: 70 });
    if (failing) await assert.rejects(saving, /No space left/);
    else await saving;
    const turned = posts[0].dest;
    assert.match(turned, /^\/q\/\.pelmora-turned-\d+\.tif$/);
    assert.deepEqual(posts[0], { action: "transform", source: "/p/a.jpg", dest: turned, transform: 1 });
    assert.equal(posts[1].src, turned);
    assert.equal(posts[1].dst, "/q/a.webp");
    assert.deepEqual(posts[1].config, { quality: 70, width: 200, height: 200 });
    assert.deepEqual(calls.at(-1), ["fs", "remove", { path: turned, options: { permanent: true } }]);
    assert.equal(files.has(turned), false);
    // Saved as: the document goes on with the file it wrote; a failed one stays with its own.
    assert.equal(doc.file, failing ? "/p/a.jpg" : "/q/a.webp");
  }
});

test("Save as onto the file itself is told apart from another file", async () => {
  const { doc, files } = editorOn("/p/a.jpg", { format: "jpeg", width: 600, height: 400 });
  files.set("/p/b.jpg", { format: "jpeg", width: 1, height: 1 });
  assert.equal(await doc.isFileItself("/p/a.jpg"), true);
  assert.equal(await doc.isFileItself("/p/b.jpg"), false);
  assert.equal(await doc.isFileItself("/p/new.jpg"), false);
});

test("the file is told apart from a picture written in its place since it was read", async () => {
  const { doc, files } = editorOn("/p/a.png", { format: "png", width: 600, height: 400 });
  await doc.read();
  assert.equal(await doc.changedSinceRead(), "");
  // Another program writes a picture of the same size within the same second: told by its bytes.
  files.set("/p/a.png", { format: "png", width: 600, height: 400, colour: "blue" });
  assert.equal(await doc.changedSinceRead(), "changed");
  // Read again (as after the editor's own save), it is the file known.
  await doc.read();
  assert.equal(await doc.changedSinceRead(), "");
  files.delete("/p/a.png");
  assert.equal(await doc.changedSinceRead(), "gone");
});
