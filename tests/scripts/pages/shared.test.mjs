// What the browser and the viewer share (pages/shared.js) against a program kept in memory: the
// recent lists, and which files of a folder are listed as pictures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const pages = process.env.PEL_PAGES_DIR || "pages";
const require = createRequire(import.meta.url);
const Pelmora = require(path.join(pages, "pelmora.js"));

// The program: settings kept by the defaults plugin (each answer a little later, as over the
// bridge), and the codec's answers by extension and by file.
const settings = new Map();
const program = {
  readsExtension: new Set(["jpg", "png", "env", "rgba", "jfif"]),
  readsFile: new Set(["/f/photo.rgba", "/f/saved.jfif"]),
  asked: [],
};
const later = () => new Promise((resolve) => setTimeout(resolve, 1));
globalThis.window = {
  Pelmora: Object.assign({}, Pelmora, {
    baseUrl: () => "https://pelma",
    plugin: async (name, command, payload) => {
      assert.equal(name, "defaults");
      await later();
      if (command === "set") settings.set(payload.key, payload.value);
      return command === "get" ? (settings.get(payload.key) || "") : true;
    },
  }),
};
globalThis.fetch = async (url) => {
  await later();
  const u = new URL(url);
  const file = u.searchParams.get("path");
  program.asked.push(u.searchParams.get("action") + " " + file);
  if (u.searchParams.get("action") === "supports") {
    const ext = file.slice(file.lastIndexOf(".") + 1);
    const reads = program.readsExtension.has(ext);
    return { ok: true, json: async () => (reads ? { format: ext } : {}) };
  }
  return { ok: program.readsFile.has(file) };
};

const S = await import(pathToFileURL(path.resolve(pages, "shared.js")).href);
const M = await import(pathToFileURL(path.resolve(pages, "pure.js")).href);

test("files opened are put first in the recent list, at most 20, none lost to another at the same time", async () => {
  settings.set("recentFiles", JSON.stringify(Array.from({ length: 20 }, (_, i) => "/old" + i)));
  // Two windows' worth of openings at once, each a read and a write of the setting.
  await Promise.all([S.addRecent("recentFiles", "/a.jpg"), S.addRecent("recentFiles", "/b.jpg"),
    S.addRecent("recentFiles", "/old3")]);
  const list = JSON.parse(settings.get("recentFiles"));
  assert.deepEqual(list.slice(0, 3), ["/old3", "/b.jpg", "/a.jpg"]);
  assert.equal(list.length, 20);
  assert.equal(list.filter((p) => p === "/old3").length, 1);
  // A list that does not read starts again.
  settings.set("recentFiles", "{not json");
  assert.deepEqual(await S.addRecent("recentFiles", "/c.jpg"), ["/c.jpg"]);
});

test("a folder lists the pictures the desktop names by type, and the other files the codec claims by their content", async () => {
  const entries = [
    { name: "sub", isDirectory: true },
    { name: "a.jpg", size: 10, mtime: 1 },
    { name: "prod.env", size: 20, mtime: 1 },      // a person's settings, not a picture
    { name: "raw.rgba", size: 30, mtime: 1 },      // not a picture either
    { name: "photo.rgba", size: 40, mtime: 1 },    // an SGI picture
    { name: "saved.jfif", size: 50, mtime: 1 },    // a JPEG under the name a browser gives it
    { name: "notes.txt", size: 60, mtime: 1 },
    { name: ".hidden.rgba", size: 70, mtime: 1 },
  ];
  program.asked = [];
  const listed = await S.pictureEntries(entries, "/f");
  assert.deepEqual(listed.map((e) => e.name), ["sub", "a.jpg", "photo.rgba", "saved.jfif"]);
  // A file of a picture type is not opened to be listed, nor is a hidden one.
  const read = program.asked.filter((a) => a.startsWith("info"));
  assert.deepEqual(read.sort(), ["info /f/photo.rgba", "info /f/prod.env", "info /f/raw.rgba", "info /f/saved.jfif"]);
  // Listed again (a reload): asked once per file as long as it is unchanged.
  program.asked = [];
  await S.pictureEntries(entries, "/f");
  assert.deepEqual(program.asked.filter((a) => a.startsWith("info")), []);
  program.readsFile.add("/f/raw.rgba");
  const changed = entries.map((e) => (e.name === "raw.rgba" ? Object.assign({}, e, { mtime: 2 }) : e));
  assert.deepEqual((await S.pictureEntries(changed, "/f")).map((e) => e.name),
    ["sub", "a.jpg", "raw.rgba", "photo.rgba", "saved.jfif"]);
});

test("Move to trash asks and answers with each name as a caption shows it; the program gets the exact path", async () => {
  const P = window.Pelmora;
  const status = { textContent: "" };
  globalThis.document = { body: { dataset: {} }, getElementById: (id) => (id === "status" ? status : null) };
  const asked = [];
  globalThis.confirm = (text) => { asked.push(text); return true; };
  const removed = [];
  const plugin = P.plugin;
  P.plugin = async (name, command, payload) => {
    assert.deepEqual([name, command], ["fs", "remove"]);
    if (payload.path.includes("locked")) throw new Error("cannot remove [" + payload.path + "]: Permission denied");
    removed.push(payload.path);
    return true;
  };
  try {
    const rows = [
      ["/p/cat\u202Egnp.png", "cat<U+202E>gnp.png"],
      ["/p/two\nlines\t.png", "two<U+000A>lines<U+0009>.png"],
      ["/p/\u05E9\u05DC\u05D5\u05DD.png", "\u2068\u05E9\u05DC\u05D5\u05DD.png\u2069"],
      ["/p/plain.png", "plain.png"],
    ];
    for (const [file, shown] of rows) {
      assert.deepEqual(await S.trash([file]), [file]);
      assert.equal(removed.pop(), file);
      assert.match(asked.pop(), new RegExp(":Move " + shown.replace(/[.+]/g, "\\$&") + " to the trash\\?$"));
      const locked = file.replace("/p/", "/p/locked/");
      assert.deepEqual(await S.trash([locked]), []);
      assert.equal(status.textContent, shown + " could not be moved to the trash: cannot remove [" +
        M.visibleName(locked) + "]: Permission denied", JSON.stringify(file));
    }
  } finally {
    P.plugin = plugin;
    delete globalThis.document;
    delete globalThis.confirm;
  }
});
