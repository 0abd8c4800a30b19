// The batch conversion without its dialog: where each picture is written, the conversions run
// side by side with Cancel, and what happened told in words. It reaches the program only through
// the functions it is given, so Node runs it as it is.
//
// Two pictures of one batch never share a file: "x.png" and "x.jpg" converted to WebP are written
// to "x.webp" and "x (1).webp", numbered as "Keep both" numbers. The person is asked only about
// files that are already in the folder, each file once, and the counts are of files written. Names
// of files not there yet are told apart without their case ("IMG_1.JPG" and "img_1.png" are
// numbered too): on the drives of cameras and phones (FAT, exFAT) and on shared folders, names that
// differ only in case are one file.
//
// Files that are there are known by what they are (their device and inode, from `identity`), not
// by how their paths are spelled: a folder reached through a link, written with "//" or "/./", or
// a name in another case on such a drive is the same folder or file. A picture converted into the
// folder it is in and into its own format is written onto its own file, in place and under the
// name it has ("X.PNG" stays "X.PNG"): its conversion reads it before replacing it. Any other
// picture whose name asks for a picture of the batch is numbered, whatever its order: the lanes run
// side by side, and that picture could be replaced before it had been read. Where a file's identity
// cannot be known, it might be a picture of the batch and is never written onto.
import { keptName } from "./formats.js";
import { captionName } from "./pure.js";

function fileName(path) {
  const parts = String(path).split("/");
  return parts[parts.length - 1] || String(path);
}

function folderOf(path) {
  const p = String(path);
  return p.slice(0, p.lastIndexOf("/")) || "/";
}

function extensionOf(path) {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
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

// The plan of `paths` converted into `folder` as files ending in `ext`: { jobs, existing, ext }.
// Each job is { src, dst, first }: `dst` the file the picture's name asks for (for a picture
// converted in place, its own file under its own name), `first` false for a picture that is
// numbered whatever the answer: its name asks for a file an earlier picture of the batch asks for,
// for a picture of the batch, or for a file that might be one. `existing`: the first askers of
// files already in the folder, one for each file, which the person is asked about.
// `exists(path)` answers true, false, or null when unknown; `identity(path)` a text that is the
// same for every spelling of one file, or null when the file is absent or cannot be read.
export async function planOutputs(paths, folder, ext, exists, identity) {
  const idOf = identity || async function () { return null; };
  // The pictures' identities, asked for only when a picture may be converted in place or a name
  // the batch asks for is there: a batch into another folder or format asks no more than whether
  // its names are free. A picture whose identity is unknown might be any file that is there (one
  // that is not there cannot be lost).
  let known = null;
  const pictures = function () {
    if (!known) {
      known = (async function () {
        const ids = await Promise.all(paths.map(function (src) { return idOf(src); }));
        let unknown = false;
        for (let i = 0; i < paths.length && !unknown; ++i) {
          if (ids[i] === null && (await exists(paths[i])) !== false) unknown = true;
        }
        const sources = new Set();
        const twice = new Set();
        for (const id of ids) {
          if (id === null) continue;
          if (sources.has(id)) twice.add(id);
          sources.add(id);
        }
        return { ids: ids, unknown: unknown, sources: sources, twice: twice };
      })();
    }
    return known;
  };
  // The pictures converted onto their own files: in the folder they are in, into their own
  // format. Not a file the batch holds twice (two spellings of one picture), nor any while a
  // picture is unknown: another conversion would read it after it was replaced.
  const inPlace = new Map();  // index -> identity
  const own = paths.map(function (src, i) { return i; })
    .filter(function (i) { return extensionOf(paths[i]) === ext.toLowerCase(); });
  if (own.length) {
    const folderIds = new Map();  // spelling -> identity
    const folderId = async function (f) {
      if (!folderIds.has(f)) folderIds.set(f, await idOf(f));
      return folderIds.get(f);
    };
    const target = await folderId(folder);
    const beside = [];
    for (const i of own) {
      if (target !== null && (await folderId(folderOf(paths[i]))) === target) beside.push(i);
    }
    const p = beside.length ? await pictures() : null;
    for (const i of beside) {
      if (!p.unknown && p.ids[i] !== null && !p.twice.has(p.ids[i])) inPlace.set(i, p.ids[i]);
    }
  }

  // What the batch writes under the names asked for: names without their case, and files. A
  // picture converted in place owns its name and file whatever its order.
  const names = new Set();
  const files = new Set(inPlace.values());
  for (const i of inPlace.keys()) names.add(nameKey(joinPath(folder, fileName(paths[i]))));
  const jobs = [];
  const existing = [];
  for (let i = 0; i < paths.length; ++i) {
    const src = paths[i];
    if (inPlace.has(i)) {
      const job = { src: src, dst: joinPath(folder, fileName(src)), first: true };
      existing.push(job);
      jobs.push(job);
      continue;
    }
    const dst = joinPath(folder, stemOf(src) + "." + ext);
    const key = nameKey(dst);
    const job = { src: src, dst: dst, first: false };
    jobs.push(job);
    if (names.has(key)) continue;
    const there = await exists(dst);
    let id = null;
    if (there !== false) {
      const p = await pictures();
      id = await idOf(dst);
      // A picture of the batch, or a file that might be one: never written onto.
      if (id === null || p.unknown || p.sources.has(id) || files.has(id)) continue;
    }
    job.first = true;
    names.add(key);
    if (id !== null) files.add(id);
    if (there !== false) existing.push(job);
  }
  return { jobs: jobs, existing: existing, ext: ext };
}

// The jobs to run once the person has answered about the existing files ("replace", "skip" or
// "keep"; null when nothing was asked): { todo, skipped, unnamed }. In the order of the pictures,
// every picture that is to get a number takes the first free one after the name its format gives
// it: not a file of the folder, not a file of this batch. `unnamed`: pictures for which no free
// name was left.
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
    // The folder as the batch spells it, so that its names compare as they are.
    const folder = job.dst.slice(0, job.dst.lastIndexOf("/") + 1);
    const given = plan.ext ? stemOf(job.dst) + "." + plan.ext : fileName(job.dst);
    const name = await keptName(given, async function (candidate) {
      return taken.has(nameKey(folder + candidate)) || (await exists(folder + candidate)) !== false;
    });
    if (!name) {
      unnamed.push({ src: job.src, dst: job.dst });
      continue;
    }
    const dst = folder + name;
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
