// The batch conversion without its dialog: where each picture is written, the conversions run
// side by side with Cancel, and what happened told in words. It reaches the program only through
// the functions it is given, so Node runs it as it is.
//
// Two pictures of one batch never share a file: "x.png" and "x.jpg" converted to WebP are written
// to "x.webp" and "x (1).webp", numbered as "Keep both" numbers. The person is asked only about
// files that are already in the folder, and the counts are of files written. Names of one batch
// are told apart without their case ("IMG_1.JPG" and "img_1.png" are numbered too): on the drives
// of cameras and phones (FAT, exFAT) and on shared folders, names that differ only in case are one
// file.
//
// A picture converted beside itself into its own format owns its name: "x.png" converted to PNG
// in its own folder is written to "x.png" (its own file, read before it is replaced), and "x.jpg"
// of the same batch to "x (1).png", whatever their order. Were "x.jpg" given "x.png", the lanes run
// side by side and "x.png" could be replaced before it had been read.
import { keptName } from "./formats.js";
import { captionName } from "./pure.js";

function fileName(path) {
  const parts = String(path).split("/");
  return parts[parts.length - 1] || String(path);
}

function joinPath(folder, name) {
  return folder.endsWith("/") ? folder + name : folder + "/" + name;
}

// What names one file wherever the drive ignores case.
function nameKey(path) {
  return String(path).toLowerCase();
}

function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

export function stemOf(path) {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

// The name a format's files are saved with: the codec's HEIF writer makes HEIC files (also under
// an .avif name), so they are named .heic; else the format's usual or first extension.
export function extensionFor(format) {
  if (format.format === "heif" && format.extensions.indexOf("heic") >= 0) return "heic";
  if (format.format === "tiff") return "tif";
  if (format.format === "jpeg") return "jpg";
  return format.extensions[0];
}

// ---- Where each picture goes ----------------------------------------------------------------------

// The plan of `paths` converted into `folder` as files ending in `ext`: { jobs, existing }.
// Each job is { src, dst, first }: `dst` the file the picture's name asks for, `first` false for a
// picture whose name asks for a file an earlier picture of the batch already asks for (it is
// numbered whatever the answer). `existing`: the first askers of files already in the folder,
// which the person is asked about. `exists(path)` answers true, false, or null when unknown (a
// file that cannot be told absent is asked about, never replaced unasked).
export async function planOutputs(paths, folder, ext, exists) {
  const jobs = [];
  const existing = [];
  const asked = new Set();
  const dstOf = function (src) { return joinPath(folder, stemOf(src) + "." + ext); };
  // The names that are a picture of the batch itself: that picture asks for them first.
  const owned = new Set(paths.filter(function (src) { return nameKey(dstOf(src)) === nameKey(src); })
    .map(nameKey));
  for (const src of paths) {
    const dst = dstOf(src);
    const key = nameKey(dst);
    const mine = !owned.has(key) || key === nameKey(src);
    const job = { src: src, dst: dst, first: mine && !asked.has(key) };
    if (mine) asked.add(key);
    if (job.first && (await exists(job.dst)) !== false) existing.push(job);
    jobs.push(job);
  }
  return { jobs: jobs, existing: existing };
}

// The jobs to run once the person has answered about the existing files ("replace", "skip" or
// "keep"; null when nothing was asked): { todo, skipped, unnamed }. In the order of the pictures,
// every picture that is to get a number takes the first free one: not a file of the folder, not
// a file of this batch. `unnamed`: pictures for which no free name was left.
export async function settleOutputs(plan, answer, exists) {
  const existing = new Set(plan.existing);
  const numbered = function (job) {
    return !job.first || (existing.has(job) && answer === "keep");
  };
  const skipped = function (job) {
    return existing.has(job) && answer === "skip";
  };
  // The files this batch writes under the names asked for.
  const taken = new Set(plan.jobs.filter(function (j) { return !numbered(j) && !skipped(j); })
    .map(function (j) { return nameKey(j.dst); }));
  const todo = [];
  const unnamed = [];
  let skippedCount = 0;
  for (const job of plan.jobs) {
    if (skipped(job)) {
      skippedCount += 1;
      continue;
    }
    if (!numbered(job)) {
      todo.push({ src: job.src, dst: job.dst });
      continue;
    }
    const folder = job.dst.slice(0, job.dst.lastIndexOf("/")) || "/";
    const name = await keptName(fileName(job.dst), async function (candidate) {
      const path = joinPath(folder, candidate);
      return taken.has(nameKey(path)) || (await exists(path)) !== false;
    });
    if (!name) {
      unnamed.push({ src: job.src, dst: job.dst });
      continue;
    }
    const dst = joinPath(folder, name);
    taken.add(nameKey(dst));
    todo.push({ src: job.src, dst: dst });
  }
  return { todo: todo, skipped: skippedCount, unnamed: unnamed };
}

// The one question for the lot, about `count` files already in `folder`.
export function existingQuestion(count, folder) {
  const them = count === 1 ? "it" : "them";
  return (count === 1 ? "1 picture already exists" : count + " pictures already exist") +
    " in " + captionName(folder) + ". Replace " + them + ", skip " + them + ", or keep both (the new " +
    (count === 1 ? "one gets" : "ones get") + " a number)?";
}

// ---- Running ----------------------------------------------------------------------------------------

// Runs `todo` ([{ src, dst }]), at most `lanes` at once. `convert(job, jid)` resolves once the
// file is written and rejects with the reason; `cancel(jid)` asks a running conversion to stop.
// `failure(job, text)` words a failure; `changed()` is told whenever a conversion starts or
// ends. The run's `cancel()` stops what runs (asked again every `cancelEvery` ms until each has
// ended, so one that had not started yet stops as soon as it does) and starts nothing more.
// `done` resolves with { converted, failed: [{ path, reason }], cancelled }.
export function createRun(todo, options) {
  const total = todo.length;
  const active = new Map();  // jid -> job
  const outcome = { converted: 0, failed: [], cancelled: false };
  const batch = options.batch || "convert-" + Date.now() + "-" + Math.random().toString(36).slice(2);
  let next = 0;
  let finished = 0;
  let cancelTimer = null;
  let allDone;
  const done = new Promise(function (resolve) { allDone = resolve; });
  const changed = options.changed || function () {};

  const cancelRunning = function () {
    for (const jid of active.keys()) Promise.resolve(options.cancel(jid)).catch(function () {});
  };

  const end = function () {
    if (cancelTimer) clearInterval(cancelTimer);
    cancelTimer = null;
    allDone(outcome);
  };

  const startNext = function () {
    if (outcome.cancelled || next >= total) {
      if (active.size === 0) end();
      return;
    }
    const job = todo[next];
    const jid = batch + "-" + next;
    next += 1;
    active.set(jid, job);
    changed();
    Promise.resolve().then(function () { return options.convert(job, jid); })
      .then(function () {
        outcome.converted += 1;
      }, function (e) {
        const text = String(e && e.message || e);
        if (!(outcome.cancelled && /cancel/i.test(text))) {
          outcome.failed.push({ path: job.src, reason: options.failure(job, text) });
        }
      })
      .then(function () {
        active.delete(jid);
        finished += 1;
        changed();
        startNext();
      });
  };

  return {
    total: total,
    done: done,
    get finished() { return finished; },
    // The conversions that have come to an end of their own: written or failed (not the ones
    // Cancel stopped).
    get completed() { return outcome.converted + outcome.failed.length; },
    get cancelled() { return outcome.cancelled; },
    // The files being written now.
    writing() { return Array.from(active.values()).map(function (j) { return j.dst; }); },
    start() {
      if (total === 0) end();
      const lanes = Math.max(1, Math.min(total, options.lanes || 1));
      for (let i = 0; i < lanes; ++i) startNext();
      return done;
    },
    cancel() {
      if (outcome.cancelled) return;
      outcome.cancelled = true;
      cancelRunning();
      if (active.size) cancelTimer = setInterval(cancelRunning, options.cancelEvery || 150);
      changed();
    },
  };
}

// What happened, in words: "3 pictures converted, 1 skipped, 1 could not be converted." `total`
// is the number of conversions the run had to do.
export function resultText(outcome, total) {
  const parts = [plural(outcome.converted, "picture converted", "pictures converted")];
  if (outcome.skipped) parts.push(plural(outcome.skipped, "skipped", "skipped"));
  if (outcome.failed.length) parts.push(plural(outcome.failed.length, "could not be converted", "could not be converted"));
  const notDone = total - outcome.converted - outcome.failed.length;
  if (outcome.cancelled && notDone > 0) parts.push(notDone + " not converted: cancelled");
  return parts.join(", ") + ".";
}
