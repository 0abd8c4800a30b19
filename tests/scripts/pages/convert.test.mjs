// The batch conversion without its dialog (pages/convert-plan.js): where each picture is written
// when two pictures share a name's stem, a file is already there or a picture is its own
// destination under another spelling, and the counts of a run against folders kept in memory.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";

const pages = process.env.PEL_PAGES_DIR || "pages";
const C = await import(pathToFileURL(path.join(pages, "convert-plan.js")).href);

// A folder in memory: `exists` and `identity` as the page asks them (the pictures in "/in" are
// there, each path its own file), and a conversion that writes a file there.
function folder(names) {
  const files = new Map(names.map((n) => ["/out/" + n, "already here"]));
  return {
    files,
    exists: async (p) => files.has(p),
    identity: async (p) => (files.has(p) || p.startsWith("/in/") ? p : null),
    convert: async (job) => {
      if (/broken/.test(job.src)) throw new Error("Premature end of JPEG file");
      await new Promise((r) => setImmediate(r));
      files.set(job.dst, job.src);
    },
  };
}

async function planned(paths, present, answer) {
  const f = folder(present);
  const plan = await C.planOutputs(paths, "/out", "webp", f.exists, f.identity);
  const settled = await C.settleOutputs(plan, plan.existing.length ? answer : null, f.exists);
  return { f, plan, settled, to: settled.todo.map((j) => [path.basename(j.src), path.basename(j.dst)]) };
}

test("two pictures of one stem never share a file; only files already there are asked about", async () => {
  const both = ["/in/x.png", "/in/x.jpg"];
  // [files already in the folder, the answer, the question's count, where each goes, skipped]
  const rows = [
    [[], "replace", 0, [["x.png", "x.webp"], ["x.jpg", "x (1).webp"]], 0],
    [["x (1).webp"], "replace", 0, [["x.png", "x.webp"], ["x.jpg", "x (2).webp"]], 0],
    [["x.webp"], "replace", 1, [["x.png", "x.webp"], ["x.jpg", "x (1).webp"]], 0],
    [["x.webp"], "skip", 1, [["x.jpg", "x (1).webp"]], 1],
    [["x.webp"], "keep", 1, [["x.png", "x (1).webp"], ["x.jpg", "x (2).webp"]], 0],
    [["x.webp", "x (1).webp"], "keep", 1, [["x.png", "x (2).webp"], ["x.jpg", "x (3).webp"]], 0],
  ];
  for (const [present, answer, asked, to, skipped] of rows) {
    const label = `${present} ${answer}`;
    const r = await planned(both, present, answer);
    assert.equal(r.plan.existing.length, asked, label);
    assert.deepEqual(r.to, to, label);
    assert.equal(r.settled.skipped, skipped, label);
    assert.equal(new Set(r.settled.todo.map((j) => j.dst)).size, r.settled.todo.length, label);
  }
  // Three of one stem, one of them with its file there, among others.
  const r = await planned(["/in/a.jpg", "/in/b.png", "/in/a.png", "/in/a.tif", "/in/b.bmp"], ["b.webp"], "keep");
  assert.equal(r.plan.existing.length, 1);
  assert.deepEqual(r.to, [["a.jpg", "a.webp"], ["b.png", "b (1).webp"], ["a.png", "a (1).webp"],
    ["a.tif", "a (2).webp"], ["b.bmp", "b (2).webp"]]);
  // Names that differ only in case are one file on a camera's card or a shared folder: numbered.
  const cased = await planned(["/in/IMG_1.JPG", "/in/img_1.png", "/in/Img_1.tif"], [], "replace");
  assert.deepEqual(cased.to, [["IMG_1.JPG", "IMG_1.webp"], ["img_1.png", "img_1 (1).webp"],
    ["Img_1.tif", "Img_1 (2).webp"]]);
  // A file the page cannot tell absent (its question failed) might be a picture of the batch: it
  // is never written onto, and no name the page can tell free is left for its picture.
  const unknown = await C.planOutputs(["/in/y.jpg"], "/out", "webp", async () => null, async () => null);
  assert.equal(unknown.existing.length, 0);
  assert.deepEqual((await C.settleOutputs(unknown, null, async () => null)).unnamed.map((j) => j.src), ["/in/y.jpg"]);
  assert.equal(C.existingQuestion(1, "/out"),
    "1 picture already exists in /out. Replace it, skip it, or keep both (the new one gets a number)?");
  assert.match(C.existingQuestion(2, "/out"), /^2 pictures already exist in \/out\. Replace them, skip them/);
});

// A disk in memory that knows its files by inode, as the program does: "//" and "/./" are one
// slash, "/link" is a link to the folder "/pics", and on a `caseless` disk (a camera's card) names
// that differ only in case are one file. A file written takes a new inode, as a file renamed over
// it does. `unreadable`: paths whose identity cannot be told (their stat fails).
function disk(names, { caseless = false, unreadable = [] } = {}) {
  const resolve = (p) => {
    let r = "/" + p.split("/").filter((s) => s && s !== ".").join("/");
    if (r === "/link" || r.startsWith("/link/")) r = "/pics" + r.slice(5);
    return caseless ? r.toLowerCase() : r;
  };
  let inodes = 0;
  const files = new Map();  // resolved path -> { ino, picture }
  const write = (p, picture) => files.set(resolve(p), { ino: ++inodes, picture });
  for (const n of names) write("/pics/" + n, "picture of " + n);
  return {
    files,
    resolve,
    write,
    read: (p) => files.get(resolve(p)).picture,
    exists: async (p) => files.has(resolve(p)) || resolve(p) === resolve("/pics"),
    identity: async (p) => {
      if (unreadable.includes(p)) return null;
      if (resolve(p) === resolve("/pics")) return "7:1";
      return files.has(resolve(p)) ? "7:" + (1000 + files.get(resolve(p)).ino) : null;
    },
  };
}

test("a picture is known by its file whatever the spelling: none is written over before it is read", async () => {
  const pair = ["x.jpg", "x.png"];
  const cased = ["x.jpg", "x.png", "X.PNG"];
  // [what, the pictures (their names on the disk), how the batch spells them, the folder chosen,
  //  the disk's options and `batch`: the pictures converted, when not all those on the disk]
  const spellings = [
    ["the same spelling", pair, "/pics/", "/pics", {}],
    ["a link to the folder", pair, "/pics/", "/link", {}],
    ["a doubled slash", pair, "/pics/", "/pics//", {}],
    ["a dot folder", pair, "/pics/", "/pics/./", {}],
    ["the pictures through a link", pair, "/link/", "/pics", {}],
    ["names in two cases", cased, "/pics/", "/pics", {}],
    ["names in two cases, through a link", cased, "/pics/", "/link", {}],
  ];
  // What each picture becomes, in the batch's order, by the answer: [asked, written, skipped].
  const outcomes = {
    pair: {
      replace: [1, ["x (1).png", "x.png"], 0],
      keep: [1, ["x (1).png", "x (2).png"], 0],
      skip: [1, ["x (1).png"], 1],
    },
    cased: {
      replace: [2, ["x (1).png", "x.png", "X.PNG"], 0],
      keep: [2, ["x (1).png", "x (2).png", "X (3).png"], 0],
      skip: [2, ["x (1).png"], 2],
    },
  };
  const rows = [];
  for (const [what, names, at, folder, options] of spellings) {
    for (const answer of ["replace", "keep", "skip"]) {
      const [asked, written, skipped] = outcomes[names === pair ? "pair" : "cased"][answer];
      rows.push([`${what}, ${answer}`, names, at, folder, options, answer, asked, written, skipped]);
    }
  }
  // The order that puts x.png after the picture whose name asks for it, and the other one.
  rows.push(["x.png first, replace", ["x.png", "x.jpg"], "/link/", "/pics", {}, "replace", 1,
    ["x.png", "x (1).png"], 0]);
  // On a camera's card x.png and X.PNG are one file: neither is replaced, nor read once replaced.
  rows.push(["one file in two cases on a card", cased, "/pics/", "/link", { caseless: true }, "replace", 0,
    ["x (1).png", "x (2).png", "X (3).png"], 0]);
  // Where a picture's file cannot be told, it might be any file there: nothing is written onto one.
  rows.push(["a picture that cannot be told", pair, "/pics/", "/link", { unreadable: ["/pics/x.png"] }, "replace", 0,
    ["x (1).png", "x (2).png"], 0]);
  rows.push(["a destination that cannot be told", pair, "/pics/", "/link",
    { batch: ["x.jpg"], unreadable: ["/link/x.png"] }, "replace", 0, ["x (1).png"], 0]);
  rows.push(["a destination told, no picture of the batch", pair, "/pics/", "/link", { batch: ["x.jpg"] }, "replace", 1,
    ["x.png"], 0]);

  for (const [label, names, at, folder, options, answer, asked, written, skipped] of rows) {
    const d = disk(names, options);
    const batch = options.batch || names;
    const plan = await C.planOutputs(batch.map((n) => at + n), folder, "png", d.exists, d.identity);
    assert.equal(plan.existing.length, asked, label);
    const settled = await C.settleOutputs(plan, asked ? answer : null, d.exists);
    assert.deepEqual(settled.todo.map((j) => path.basename(j.dst)), written, label);
    assert.equal(settled.skipped, skipped, label);
    // One lane, in the batch's order: a conversion started while a later one has still to read
    // the file it writes would lose that picture.
    const before = new Map(names.map((n) => [n, d.read("/pics/" + n)]));
    const started = new Set();
    const run = C.createRun(settled.todo, {
      lanes: 1,
      convert: async (job) => {
        for (const other of settled.todo) {
          if (!started.has(other) && other !== job) {
            assert.notEqual(d.resolve(other.src), d.resolve(job.dst), `${label}: ${job.dst} written before ${other.src} is read`);
          }
        }
        started.add(job);
        const picture = d.read(job.src);
        await new Promise((r) => setImmediate(r));
        d.write(job.dst, "converted " + picture);
      },
      cancel: () => {},
      failure: (job, text) => text,
    });
    const outcome = await run.start();
    assert.deepEqual(outcome.failed, [], label);
    for (const job of settled.todo) {
      assert.equal(d.read(job.dst), "converted " + before.get(path.basename(job.src)), `${label}: ${job.dst}`);
    }
    // What was not replaced in place holds what it held.
    const replaced = new Set(settled.todo.map((j) => d.resolve(j.dst)));
    for (const n of names) {
      if (!replaced.has(d.resolve("/pics/" + n))) assert.equal(d.read("/pics/" + n), before.get(n), `${label}: ${n}`);
    }
  }
});

test("a name whose numbers are all taken is left out rather than written over", async () => {
  const plan = await C.planOutputs(["/in/x.png", "/in/x.jpg"], "/out", "webp", async () => false);
  const settled = await C.settleOutputs(plan, null, async (p) => p !== "/out/x.webp");
  assert.deepEqual(settled.todo, [{ src: "/in/x.png", dst: "/out/x.webp" }]);
  assert.deepEqual(settled.unnamed.map((j) => j.src), ["/in/x.jpg"]);
});

test("the counts are of files written", async () => {
  // [pictures, files already there, answer, files in the folder afterwards, the result's words]
  const rows = [
    [["/in/x.png", "/in/x.jpg"], [], null, 2, "2 pictures converted."],
    [["/in/x.png", "/in/x.jpg"], ["x.webp"], "replace", 2, "2 pictures converted."],
    [["/in/x.png", "/in/x.jpg"], ["x.webp"], "skip", 2, "1 picture converted, 1 skipped."],
    [["/in/x.png", "/in/x.jpg", "/in/broken.jpg"], ["x.webp"], "keep", 3,
      "2 pictures converted, 1 could not be converted."],
  ];
  for (const [paths, present, answer, after, words] of rows) {
    const r = await planned(paths, present, answer);
    const run = C.createRun(r.settled.todo, {
      lanes: 4,
      convert: r.f.convert,
      cancel: () => {},
      failure: (job, text) => `${path.basename(job.src)}: ${text}`,
    });
    const outcome = await run.start();
    outcome.skipped = r.settled.skipped;
    assert.equal(r.f.files.size, after, words);
    assert.equal(outcome.converted + present.length - (answer === "replace" ? 1 : 0), r.f.files.size, words);
    assert.equal(C.resultText(outcome, run.total), words);
  }
});

test("Cancel stops what runs, starts nothing more, and counts what was not converted", async () => {
  const todo = ["a", "b", "c", "d", "e"].map((n) => ({ src: `/in/${n}.jpg`, dst: `/out/${n}.webp` }));
  const waiting = new Map();  // jid -> reject
  const cancels = [];
  let run = null;
  run = C.createRun(todo, {
    lanes: 2,
    cancelEvery: 1,
    convert: (job, jid) => new Promise((resolve, reject) => {
      // The first one is written; the second runs until it is cancelled.
      if (job.src === "/in/a.jpg") return resolve();
      waiting.set(jid, reject);
      if (job.src === "/in/c.jpg") run.cancel();
    }),
    // The running one hears only the second time it is asked.
    cancel: (jid) => {
      cancels.push(jid);
      if (cancels.filter((c) => c === jid).length === 2) waiting.get(jid)(new Error("Conversion cancelled"));
    },
    failure: (job, text) => text,
  });
  const outcome = await run.start();
  assert.equal(outcome.cancelled, true);
  assert.equal(outcome.converted, 1);
  assert.deepEqual(outcome.failed, []);
  assert.equal(run.finished, 3);
  assert.deepEqual(run.writing(), []);
  assert.equal(C.resultText(outcome, run.total), "1 picture converted, 4 not converted: cancelled.");
  // The progress counts the one written, as the words do, not the one Cancel stopped.
  assert.equal(run.completed, 1);
});
