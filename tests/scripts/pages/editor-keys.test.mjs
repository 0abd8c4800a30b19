// The editor's keys while a save runs (pages/editor-save.js: editorShortcut, editorKeys and the
// queue of the document's actions): a shortcut that reads or changes the document waits for the
// save and acts once it has ended, in the order pressed; one that does not acts at once; none is
// dropped and none acts twice. The save is held by the test until it lets it end.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";

const pages = process.env.PEL_PAGES_DIR || "pages";
const { createActionQueue, editorKeys, editorShortcut } =
  await import(pathToFileURL(path.join(pages, "editor-save.js")).href);

// A keydown as the browser gives it.
function key(k, mods = "", repeat = false) {
  return { key: k, ctrlKey: mods.includes("ctrl"), shiftKey: mods.includes("shift"), altKey: mods.includes("alt"),
    metaKey: mods.includes("meta"), repeat: repeat };
}

// A promise and the hand that settles it.
function held() {
  let release, fail;
  const promise = new Promise((resolve, reject) => { release = resolve; fail = reject; });
  return { promise, release, fail };
}

// Lets every reaction already due run (the queue's next action starts a turn later).
async function settle() {
  for (let i = 0; i < 20; ++i) await new Promise((resolve) => setImmediate(resolve));
}

// The editor's actions as the page has them, each logging when it starts; a save (by Ctrl+S or
// Ctrl+Shift+S) is held until the test releases it, and logs its end.
function editor() {
  const log = [];
  const saves = [];
  const saving = (name) => () => {
    log.push(name);
    const save = held();
    saves.push(save);
    return save.promise.then(() => log.push(name + " ended"));
  };
  const actions = {
    undo: () => log.push("undo"), redo: () => log.push("redo"), save: saving("save"), saveAs: saving("saveAs"),
    open: () => log.push("open"), folder: () => log.push("folder"), none: () => log.push("none"),
  };
  const queue = createActionQueue();
  const reported = [];
  const press = editorKeys(actions, queue, (e) => reported.push(String(e && e.message || e)));
  return { log, saves, queue, press, reported };
}

test("the editor's keys: which wait for a save, which act at once, which act once while held", () => {
  const cases = [
    [key("z", "ctrl"), { action: "undo", waits: true, once: false }],
    [key("Z", "ctrl shift"), { action: "redo", waits: true, once: false }],
    [key("y", "ctrl"), { action: "redo", waits: true, once: false }],
    [key("s", "ctrl"), { action: "save", waits: true, once: true }],
    [key("S", "ctrl shift"), { action: "saveAs", waits: true, once: true }],
    [key("o", "ctrl"), { action: "open", waits: true, once: true }],
    [key("b"), { action: "folder", waits: false, once: false }],
    [key("a", "ctrl"), { action: "none", waits: false, once: false }],
    // Not the editor's: the browser and the program keep them.
    [key("y", "ctrl shift"), null],
    [key("O", "ctrl shift"), null],
    [key("B", "shift"), null],
    [key("s"), null],
    [key("s", "ctrl alt"), null],
    [key("z", "ctrl meta"), null],
    [key("w", "ctrl"), null],
    [key("Escape"), null],
    [{}, null],
  ];
  for (const [e, expected] of cases) assert.deepEqual(editorShortcut(e), expected, JSON.stringify(e));
});

test("keys pressed during a save act once it has ended, in order, and the folder at once", async () => {
  const ed = editor();
  assert.equal(ed.press(key("S", "ctrl shift")), true);
  assert.deepEqual(ed.log, ["saveAs"], "with nothing running, Save as starts within the key's own turn");
  assert.equal(ed.queue.busy, true);

  // Pressed while it runs: Save as again (the case reported), undo, redo, Save; the folder and
  // Ctrl+A between them act at once.
  for (const [k, mods] of [["S", "ctrl shift"], ["z", "ctrl"], ["b", ""], ["y", "ctrl"], ["a", "ctrl"], ["s", "ctrl"]]) {
    assert.equal(ed.press(key(k, mods)), true, k);
  }
  await settle();
  assert.deepEqual(ed.log, ["saveAs", "folder", "none"]);

  // The first save ends: the second Save as starts, and what was pressed after it waits for it too.
  ed.saves[0].release();
  await settle();
  assert.deepEqual(ed.log, ["saveAs", "folder", "none", "saveAs ended", "saveAs"]);
  ed.saves[1].release();
  await settle();
  assert.deepEqual(ed.log.slice(5), ["saveAs ended", "undo", "redo", "save"]);
  ed.saves[2].release();
  await settle();
  assert.deepEqual(ed.log.slice(9), ["save ended"]);
  assert.equal(ed.queue.busy, false);
  assert.equal(ed.saves.length, 3, "each save pressed ran once");

  // Idle again: a key acts at once.
  ed.press(key("z", "ctrl"));
  assert.equal(ed.log.at(-1), "undo");
});

test("a key held down repeats undo, but opens Save, Save as and Open only once", async () => {
  const ed = editor();
  ed.press(key("s", "ctrl"));
  for (const [k, mods] of [["s", "ctrl"], ["S", "ctrl shift"], ["S", "ctrl shift"], ["o", "ctrl"], ["z", "ctrl"], ["z", "ctrl"]]) {
    // Repeats are the editor's keys still: the browser's own Save page never shows.
    assert.equal(ed.press(key(k, mods, true)), true);
  }
  ed.press(key("S", "ctrl shift"));
  ed.saves[0].release();
  await settle();
  assert.deepEqual(ed.log, ["save", "save ended", "undo", "undo", "saveAs"]);
});

test("a save that fails does not hold up the keys pressed during it; the failure is reported", async () => {
  const ed = editor();
  ed.press(key("s", "ctrl"));
  ed.press(key("S", "ctrl shift"));
  ed.press(key("z", "ctrl"));
  ed.saves[0].fail(new Error("no room left"));
  await settle();
  assert.deepEqual(ed.log, ["save", "saveAs"]);
  assert.deepEqual(ed.reported, ["no room left"]);
  ed.saves[1].release();
  await settle();
  assert.deepEqual(ed.log, ["save", "saveAs", "saveAs ended", "undo"]);
});

test("the queue: an action that throws at once is a rejection, and each run settles as its action does", async () => {
  const queue = createActionQueue();
  const order = [];
  const first = queue.run(() => { order.push(1); throw new Error("bad"); });
  const second = queue.run(async () => { order.push(2); return "two"; });
  await assert.rejects(first, /bad/);
  assert.equal(await second, "two");
  assert.deepEqual(order, [1, 2]);
  assert.equal(queue.busy, false);
});
