// The batch conversion without its dialog (pages/convert-plan.js): where each picture is written
// when two pictures share a name's stem or a file is already there, and the counts of a run
// against a folder kept in memory.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";

const pages = process.env.PEL_PAGES_DIR || "pages";
const C = await import(pathToFileURL(path.join(pages, "convert-plan.js")).href);

// A folder in memory: `exists` as the page asks it, and a conversion that writes a file there.
function folder(names) {
  const files = new Map(names.map((n) => ["/out/" + n, "already here"]));
  return {
    files,
    exists: async (p) => files.has(p),
    convert: async (job) => {
      if (/broken/.test(job.src)) throw new Error("Premature end of JPEG file");
      await new Promise((r) => setImmediate(r));
      files.set(job.dst, job.src);
    },
  };
}

async function planned(paths, present, answer) {
  const f = folder(present);
  const plan = await C.planOutputs(paths, "/out", "webp", f.exists);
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
  // A file the page cannot tell absent (its question failed) is asked about, never replaced unasked.
  const unknown = await C.planOutputs(["/in/y.jpg"], "/out", "webp", async () => null);
  assert.equal(unknown.existing.length, 1);
  assert.equal(C.existingQuestion(1, "/out"),
    "1 picture already exists in /out. Replace it, skip it, or keep both (the new one gets a number)?");
  assert.match(C.existingQuestion(2, "/out"), /^2 pictures already exist in \/out\. Replace them, skip them/);
});

test("a picture converted beside itself keeps its name and is read before anything replaces it", async () => {
  // x.jpg and x.png converted to PNG into their own folder, one lane at a time so that the order
  // of writes is the plan's: each output must hold its own source's picture.
  // [the batch's order, the answer, where each goes]
  const rows = [
    [["x.jpg", "x.png"], "replace", [["x.jpg", "x (1).png"], ["x.png", "x.png"]]],
    [["x.png", "x.jpg"], "replace", [["x.png", "x.png"], ["x.jpg", "x (1).png"]]],
    [["x.jpg", "x.png"], "keep", [["x.jpg", "x (1).png"], ["x.png", "x (2).png"]]],
    [["x.jpg", "x.png"], "skip", [["x.jpg", "x (1).png"]]],
    [["X.JPG", "X.PNG"], "replace", [["X.JPG", "X (1).png"], ["X.PNG", "X.png"]]],
  ];
  for (const [order, answer, to] of rows) {
    const label = `${order} ${answer}`;
    const files = new Map(order.map((n) => ["/out/" + n, "picture of " + n]));
    const exists = async (p) => {
      for (const k of files.keys()) if (k.toLowerCase() === p.toLowerCase()) return true;
      return false;
    };
    const plan = await C.planOutputs(order.map((n) => "/out/" + n), "/out", "png", exists);
    assert.equal(plan.existing.length, 1, label);
    const settled = await C.settleOutputs(plan, answer, exists);
    assert.deepEqual(settled.todo.map((j) => [path.basename(j.src), path.basename(j.dst)]), to, label);
    const run = C.createRun(settled.todo, {
      lanes: 1,
      convert: async (job) => {
        const picture = files.get(job.src).replace(/^converted /, "");
        await new Promise((r) => setImmediate(r));
        files.set(job.dst, "converted " + picture);
      },
      cancel: () => {},
      failure: (job, text) => text,
    });
    await run.start();
    for (const job of settled.todo) {
      assert.equal(files.get(job.dst), "converted picture of " + path.basename(job.src), label);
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
