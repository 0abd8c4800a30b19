// The pages' helpers: addresses, orientation arithmetic checked against turning a pixel grid, and
// a folder's images in order.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(import.meta.url);
const P = require(path.join(process.env.PEL_PAGES_DIR || "pages", "pelmora.js"));

test("a page's file is everything after the first ?file=, decoded, + kept", () => {
  const rows = [
    ["https://.pelma/viewer.w?file=/tmp/a%20b%2Bc.png", "/tmp/a b+c.png"],
    ["https://.pelma/viewer.w?file=/x/a+b#c&d?file=e.png", "/x/a+b#c&d?file=e.png"],
    ["https://.pelma/viewer.w?file=/x/%C3%A9t%C3%A9.jpg", "/x/été.jpg"],
    ["https://.pelma/viewer.w?file=", ""],
    ["https://.pelma/viewer.w", null],
    ["https://.pelma/viewer.w?file=/bad%zz", null],
    ["https://.pelma/viewer.w?file=/bad%C3", null],
  ];
  for (const [href, file] of rows) assert.equal(P.fileFromAddress(href), file, href);
  // What the page encodes comes back whole.
  const name = "/p/a b+c#&?=%;é€😀.png";
  assert.equal(P.fileFromAddress("https://.pelma/editor.w?file=" + P.encodePath(name)), name);
});

test("thumbnail paths are encoded twice, as the handler decodes them twice", () => {
  const url = P.thumbnailUrl("https://pelma", "/a b+c%.png", 199.6, 100, false);
  assert.equal(url, "https://pelma/thumbnail?path=%252Fa%2520b%252Bc%2525.png&width=200&height=100&option=1");
  const query = new URL(url).searchParams.get("path"); // the first decoding
  assert.equal(decodeURIComponent(query), "/a b+c%.png");
  assert.match(P.thumbnailUrl("https://pelma", "/a.png", 10, 10, true, 7), /&option=3&nocache=&v=7$/);
});

// ---- Orientation, against a grid of pixels turned by hand.
const grid = [["a", "b", "c"], ["d", "e", "f"]];
const mirror = (g) => g.map((row) => row.slice().reverse());
const flipDown = (g) => g.slice().reverse();
const transpose = (g) => g[0].map((_, c) => g.map((row) => row[c]));
const right = (g) => mirror(transpose(g));          // 90 degrees clockwise
const left = (g) => flipDown(transpose(g));         // 90 degrees counter-clockwise
const half = (g) => flipDown(mirror(g));
// How EXIF turns a stored image into the shown one.
const exif = {
  1: (g) => g, 2: mirror, 3: half, 4: flipDown, 5: transpose, 6: right, 7: (g) => half(transpose(g)), 8: left,
};
// The codec's transform numbers.
const codec = { 1: right, 2: half, 3: left, 4: mirror, 5: flipDown, 6: transpose, 7: (g) => half(transpose(g)) };
const edits = { rotateRight: right, rotateLeft: left, flipHorizontal: mirror, flipVertical: flipDown };

test("an edit composed with a file's orientation shows what turning the picture shows", () => {
  for (let o = 1; o <= 8; o++) {
    for (const [name, turn] of Object.entries(edits)) {
      const composed = P.composeOrientation(o, P.EDITS[name]);
      assert.deepEqual(exif[composed](grid), turn(exif[o](grid)), `orientation ${o}, ${name}`);
    }
  }
  assert.equal(P.composeOrientation(6, 8), 1);
  assert.equal(P.composeOrientation(0, 6), 6); // an unknown orientation counts as 1
});

test("a list of edits becomes one orientation, and that one transform number", () => {
  const lists = [[], ["rotateRight"], ["rotateRight", "rotateRight"], ["rotateLeft"],
    ["flipHorizontal"], ["flipVertical"], ["rotateRight", "flipHorizontal"],
    ["flipHorizontal", "rotateRight"], ["rotateLeft", "rotateLeft", "rotateLeft", "rotateLeft"]];
  for (const list of lists) {
    const expected = list.reduce((g, name) => edits[name](g), grid);
    const net = P.editOrientation(list);
    assert.deepEqual(exif[net](grid), expected, list.join(","));
    const number = P.transformNumber(net);
    assert.deepEqual(number === 0 ? grid : codec[number](grid), expected, "transform " + list.join(","));
  }
});

test("a folder's images in the order a person reads them, with their neighbours", () => {
  const entries = [
    { name: "10.jpg", isDirectory: false }, { name: "2.jpg", isDirectory: false },
    { name: "B.png", isDirectory: false }, { name: "a.PNG", isDirectory: false },
    { name: "notes.txt", isDirectory: false }, { name: "sub.jpg", isDirectory: true },
    { name: ".jpg", isDirectory: false }, { name: 7 }, null,
  ];
  const names = P.folderImages(entries);
  assert.deepEqual(names, ["2.jpg", "10.jpg", "a.PNG", "B.png"]);
  assert.deepEqual(P.neighbours(names, "2.jpg"), { previous: null, next: "10.jpg" });
  assert.deepEqual(P.neighbours(names, "a.PNG"), { previous: "10.jpg", next: "B.png" });
  assert.deepEqual(P.neighbours(names, "B.png"), { previous: "a.PNG", next: null });
  assert.deepEqual(P.neighbours(names, "gone.png"), { previous: null, next: null });
  assert.deepEqual(P.folderImages({ error: "x" }), []);
  assert.equal(P.folderOf("/a/b.png"), "/a");
  assert.equal(P.folderOf("/b.png"), "/");
  assert.equal(P.joinPath("/", "b.png"), "/b.png");
});

test("a typed path: absolute, ~ for the home folder, file: addresses decoded; nothing else", () => {
  const rows = [
    ["/tmp/a b.jpg", "/tmp/a b.jpg"],
    ["  /tmp/x.png ", "/tmp/x.png"],
    ["~", "/home/ann"],
    ["~/x.jpg", "/home/ann/x.jpg"],
    ["file:///tmp/a%20b%2Bc.jpg", "/tmp/a b+c.jpg"],
    ["FILE://localhost/tmp/x.png", "/tmp/x.png"],
    ["file:/tmp/x.png", "/tmp/x.png"],
    ["file://otherhost/tmp/x.png", null],
    ["file:///bad%zz", null],
    ["~bob/x.jpg", null],
    ["x.jpg", null],
    ["https://example.org/x.jpg", null],
  ];
  for (const [typed, path] of rows) assert.equal(P.typedPath(typed, "/home/ann/"), path, typed);
  assert.equal(P.typedPath("~/x.jpg", ""), null); // no home folder known
});

test("why a file cannot be shown, in the user's words", () => {
  assert.equal(P.unreadableText("/p/no.jpg", false, false), "There is no file /p/no.jpg.");
  assert.match(P.unreadableText("/p/text.jpg", true, false), /^text\.jpg is not an image/);
  assert.match(P.unreadableText("/p/cut.jpg", true, true), /^cut\.jpg is damaged/);
  for (const text of [P.unreadableText("/p/a.jpg", null, false), P.unreadableText("/p/a.jpg", true, true)]) {
    assert.doesNotMatch(text, /thumbnail|not found|OpenImageIO|libjpeg/i);
  }
});

test("a file that may not be read, or a path too long, is said to be so whatever else is known", () => {
  const tooLong = "The path of long.jpg is longer than the system allows.";
  const locked = "locked.jpg may not be read: you do not have permission to read it.";
  const rows = [
    // What "/getimage" and "/thumbnail" answer, as the Error the page's fetch helpers throw.
    ["/p/locked.jpg", true, new Error("Failed to get image info: the file may not be read (permission denied)"), locked],
    ["/p/locked.jpg", true, new Error("Thumbnail not found: the file may not be read (permission denied)"), locked],
    // The codec library's own words, and a folder on the way the user may not open.
    ["/p/locked.jpg", true, "Failed to get image info: cannot open /p/locked.jpg: Permission denied", locked],
    ["/p/locked.jpg", null, new Error("Failed to read image data. Error: Operation not permitted"), locked],
    // "fs exists" calls a path too long missing: the failure's reason comes first.
    ["/p/long.jpg", false, new Error("Failed to get image info: its path is longer than the system allows"), tooLong],
    ["/p/long.jpg", false, "Thumbnail not found: its path is longer than the system allows", tooLong],
    ["/p/long.jpg", false, new Error("cannot open /p/long.jpg: File name too long"), tooLong],
  ];
  for (const [path, exists, failure, expected] of rows) {
    for (const headerRead of [false, true]) {
      assert.equal(P.unreadableText(path, exists, headerRead, failure), expected, String(failure));
    }
  }
  // Other failures keep their words; an event (an image element's error) is no reason.
  assert.equal(P.unreadableText("/p/no.jpg", false, false, new Error("Failed to get image info: cannot open /p/no.jpg: No such file or directory")),
    "There is no file /p/no.jpg.");
  assert.match(P.unreadableText("/p/cut.jpg", true, true, { type: "error" }), /^cut\.jpg is damaged/);
  assert.match(P.unreadableText("/p/text.jpg", true, false, new Error("Failed to get image info: not a picture")),
    /^text\.jpg is not an image/);
});

test("a typed path that is no folder to list: a file is shown, anything else says why in a person's words", () => {
  const circle = "filesystem error: exists: Too many levels of symbolic links [/p/loop]";
  const rows = [
    // [listing's failure, "fs exists" answer, its failure, outcome]
    ['"/p/a.jpg" is not directory.', { exists: true, isdir: false }, null, { view: true }],
    ['"/p/no" not exists.', { exists: false }, null, { error: "There is no file or folder /p/no." }],
    // A folder that is there but cannot be listed is never taken for a picture.
    ["filesystem error: directory_iterator::directory_iterator: Permission denied [/p/no]", { exists: true, isdir: true }, null,
      { error: "The folder /p/no cannot be read: you do not have permission to open it." }],
    ["filesystem error: directory_iterator::directory_iterator: Input/output error [/p/no]", { exists: true, isdir: true }, null,
      { error: "The folder /p/no cannot be read: input/output error." }],
    ["", { exists: true, isdir: true }, null, { error: "The folder /p/no cannot be read." }],
    // What "fs exists" cannot tell is not called missing.
    ['"/p/no" cannot be read: its path is longer than the system allows.', null,
      "Error occurred. (its path is longer than the system allows)", { error: "The path of no is longer than the system allows." }],
    [circle, null, "Error occurred. (Too many levels of symbolic links)",
      { error: "/p/no cannot be opened: its links lead round in a circle." }],
    [circle, null, "Error occurred. (Permission denied)",
      { error: "/p/no cannot be opened: you do not have permission to enter a folder on its way." }],
    [circle, null, new Error("Error occurred. (Structure needs cleaning)"), { error: "/p/no cannot be opened: structure needs cleaning." }],
  ];
  for (const [listFailure, answer, asked, outcome] of rows) {
    assert.deepEqual(P.pathOutcome("/p/no", listFailure, answer, asked), outcome, JSON.stringify([listFailure, asked]));
  }
});

test("a folder that cannot be listed says why", () => {
  const rows = [
    ['"/p/gone" not exists.', "There is no folder /p/gone."],
    ['"/p/gone" cannot be read: its path is longer than the system allows.', "The path of the folder gone is longer than the system allows."],
    ["filesystem error: directory_entry::status: Too many levels of symbolic links [/p/gone/x]",
      "The folder /p/gone cannot be read: its links lead round in a circle."],
    [new Error("No bridge."), "The folder /p/gone cannot be read: no bridge."],
  ];
  for (const [failure, text] of rows) assert.equal(P.cannotOpenText("/p/gone", failure, true), text, String(failure));
});

test("each window's title names its file and what the window is for", () => {
  const rows = [
    ["view", "/p/a.jpg", false, "a.jpg - Pelmora"],
    ["edit", "/p/a.jpg", false, "Edit a.jpg - Pelmora"],
    ["edit", "/p/a.jpg", true, "Edit a.jpg* - Pelmora"],
    ["print", "/p/a b#1.png", false, "Print a b#1.png - Pelmora"],
  ];
  for (const [kind, path, unsaved, title] of rows) assert.equal(P.windowTitle(kind, path, unsaved), title, kind);
  const titles = ["view", "edit", "print"].map((kind) => P.windowTitle(kind, "/p/a.jpg"));
  assert.equal(new Set(titles).size, 3, "the windows of one file tell apart");
});

test("a window's title shows its file's name as a caption does; the path stays exact", async () => {
  const pure = await import(pathToFileURL(path.resolve(process.env.PEL_PAGES_DIR || "pages", "pure.js")).href);
  P.showNamesWith(pure.shownName, pure.captionName);
  try {
    assert.equal(P.windowTitle("edit", "/p/a\u202Egpj.exe", true), "Edit a<U+202E>gpj.exe* - Pelmora");
    assert.equal(P.windowTitle("view", "/p/two\nlines.png"), "two<U+000A>lines.png - Pelmora");
    assert.equal(P.windowTitle("view", "/p/\u05D0.png"), "\u2068\u05D0.png\u2069 - Pelmora");
    assert.equal(P.fileName("/p/two\nlines.png"), "two\nlines.png");
  } finally {
    P.showNamesWith(function (text) { return text; }, function (text) { return text; });
  }
});

// Names as a disk may hold them, and how every text of the pages shows them: controls and
// direction characters by their code points, a name of letters written from right to left held
// apart (U+2068 ... U+2069), a byte that is no UTF-8 (U+EF80 ... U+EFFF in the page's text) as
// U+FFFD.
const NAMES = [
  ["cat\u202Egnp.png", "cat<U+202E>gnp.png"],
  ["two\nlines.png", "two<U+000A>lines.png"],
  ["tab\tcr\r.png", "tab<U+0009>cr<U+000D>.png"],
  ["esc\u001B[2Jbel\u0007.png", "esc<U+001B>[2Jbel<U+0007>.png"],
  ["c1\u0085\u009B del\u007F.png", "c1<U+0085><U+009B> del<U+007F>.png"],
  ["lri\u2066pdi\u2069lrm\u200E.png", "lri<U+2066>pdi<U+2069>lrm<U+200E>.png"],
  ["\u05E9\u05DC\u05D5\u05DD 2.png", "\u2068\u05E9\u05DC\u05D5\u05DD 2.png\u2069"],
  ["\u05D0\u202E.png", "\u2068\u05D0<U+202E>.png\u2069"],
  ["x\uEF80.png", "x\uFFFD.png"],
  ["plain name #1.png", "plain name #1.png"],
];

test("every message that names a file shows its name as a caption does, and only there", async () => {
  const pure = await import(pathToFileURL(path.resolve(process.env.PEL_PAGES_DIR || "pages", "pure.js")).href);
  P.showNamesWith(pure.shownMessage, pure.captionName);
  // The status line and the program's question box, as a page has them.
  const status = { textContent: "" };
  globalThis.document = { body: { dataset: {} }, getElementById: (id) => (id === "status" ? status : null) };
  const asked = [];
  globalThis.confirm = (text) => { asked.push(text); return true; };
  try {
    for (const [name, shown] of NAMES) {
      const folder = "/p/" + name;
      const file = folder + "/" + name;
      const where = JSON.stringify(name);
      const texts = [
        [P.unreadableText(file, false, false), "There is no file /p/" + shown + "/" + shown + "."],
        [P.unreadableText(file, true, true), shown + " is damaged: its picture cannot be read."],
        [P.unreadableText(file, true, false), shown + " is not an image Pelmora can read."],
        [P.unreadableText(file, true, false, "cannot open: Permission denied"),
          shown + " may not be read: you do not have permission to read it."],
        [P.unreadableText(file, null, false, "File name too long"), "The path of " + shown + " is longer than the system allows."],
        [P.partlyReadText(file), shown + " is damaged: only part of its picture could be read."],
        [P.cannotOpenText(folder, '"' + folder + '" not exists.', true), "There is no folder /p/" + shown + "."],
        [P.cannotOpenText(folder, "File name too long", true), "The path of the folder " + shown + " is longer than the system allows."],
        [P.cannotOpenText(folder, "filesystem error: directory_iterator::directory_iterator: Permission denied [" + folder + "]", true),
          "The folder /p/" + shown + " cannot be read: you do not have permission to open it."],
        [P.pathOutcome(file, "", { exists: false }, null).error, "There is no file or folder /p/" + shown + "/" + shown + "."],
        [P.windowTitle("print", file), "Print " + shown + " - Pelmora"],
      ];
      for (const [text, expected] of texts) {
        // A path is one name where it is whole: its own isolates, not one for each step.
        assert.equal(text, expected.replaceAll("/p/\u2068", "\u2068/p/").replaceAll("\u2069/\u2068", "/"), where);
        P.setState("error", text);
        assert.equal(status.textContent, text, "the status line " + where);
        assert.equal(document.body.dataset.state, "error");
      }
      P.ask("Move " + P.nameIn(file) + " to the trash?", "Move to Trash", "Cancel");
      assert.equal(asked.pop(), "[TITLE=Pelmora][OK=Move to Trash][CANCEL=Cancel]:Move " + shown + " to the trash?", where);
      // The names themselves are left as they are: they are what goes to the program.
      assert.equal(P.fileName(file), name);
      assert.equal(P.folderOf(file), folder);
      assert.equal(P.fileFromAddress("https://pelma/viewer.w?file=" + P.encodePath(file)), file);
    }
    // A reason the program gives may quote a path as it is: what would turn the line around, or
    // break it, shows in it too.
    P.setState("error", "cat.png could not be moved to the trash: cannot remove [/p/cat\u202Egnp.png\n]");
    assert.equal(status.textContent, "cat.png could not be moved to the trash: cannot remove [/p/cat<U+202E>gnp.png<U+000A>]");
  } finally {
    P.showNamesWith(function (text) { return text; }, function (text) { return text; });
    delete globalThis.document;
    delete globalThis.confirm;
  }
});
