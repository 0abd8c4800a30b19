// Converts many pictures at once: a dialog in the page asks for the format and its options, an
// optional size to fit and the destination folder; existing files are replaced, skipped or kept
// beside the new ones as the person says, once for the lot. The conversions run side by side,
// with a progress bar, the time left and Cancel (which stops the running conversions; nothing
// half-written stays). At the end the failures are listed, and the desktop is told when the
// window is not in front.
import * as F from "./formats.js";

const P = window.Pelmora;
const STYLE = `
#pelmora-convert { min-width: 28em; max-width: 40em; border: 1px solid #888; border-radius: 6px; padding: 14px 18px; }
#pelmora-convert fieldset { border: none; margin: 0 0 10px; padding: 0; }
#pelmora-convert .row { margin: 6px 0; }
#pelmora-convert .buttons { margin-top: 12px; text-align: right; }
#pelmora-convert input[type=number] { width: 6em; }
#pelmora-convert .quality { vertical-align: middle; width: 14em; }
#pelmora-convert progress { width: 100%; }
#pelmora-convert .failures { max-height: 12em; overflow: auto; color: #a00; }
#pelmora-convert .folder { font-family: monospace; word-break: break-all; }
`;

const HTML = `
<div>
  <section class="setup">
    <p class="what"></p>
    <div class="row"><button type="button" class="sourceFolder" hidden>Choose the pictures' folder…</button></div>
    <div class="row"><label>Format <select class="format"></select></label></div>
    <div class="row options"></div>
    <div class="row"><label><input type="checkbox" class="resize"> Resize to fit within</label>
      <input type="number" class="width" min="1" value="1920"> ×
      <input type="number" class="height" min="1" value="1920"> pixels</div>
    <div class="row">Save into <span class="folder"></span> <button type="button" class="chooseFolder">Choose…</button></div>
    <p class="problem"></p>
    <div class="buttons"><button type="button" class="close">Cancel</button>
      <button type="button" class="start">Convert</button></div>
  </section>
  <section class="exists" hidden>
    <p class="existsText"></p>
    <div class="buttons"><button type="button" class="skip">Skip them</button>
      <button type="button" class="keepBoth">Keep both</button>
      <button type="button" class="replace">Replace them</button></div>
  </section>
  <section class="running" hidden>
    <progress class="bar" value="0" max="1"></progress>
    <p><span class="count"></span> <span class="timeLeft"></span></p>
    <p class="current"></p>
    <p class="result"></p>
    <ul class="failures"></ul>
    <div class="buttons"><button type="button" class="stop">Cancel</button>
      <button type="button" class="done" hidden>Close</button></div>
  </section>
</div>`;

function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

// The desktop's folder chooser: the chosen folder, or null.
function chooseFolder(title, start) {
  const internals = window.__zrk_internals__;
  if (!internals || !internals.makeCallback) return Promise.resolve(null);
  return new Promise(function (resolve) {
    const handler = internals.makeCallback(resolve, true);
    P.plugin("dialog", "choose_folder", { handler: handler, title: title, defaultPath: start || "" })
      .catch(function () { resolve(null); });
  }).then(function (answer) {
    const path = answer && (Array.isArray(answer.path) ? answer.path[0] : answer.path);
    return typeof path === "string" && path ? path : null;
  });
}

async function folderPictures(folder) {
  try {
    return P.folderImages(await P.plugin("fs", "read_dir", { path: folder })).map(function (n) {
      return P.joinPath(folder, n);
    });
  } catch (e) {
    return [];
  }
}

// The name a format's files are saved with: the codec's HEIF writer makes HEIC files (also under
// an .avif name), so they are named .heic; else the format's usual or first extension.
function extensionFor(format) {
  if (format.format === "heif" && format.extensions.indexOf("heic") >= 0) return "heic";
  if (format.format === "tiff") return "tif";
  if (format.format === "jpeg") return "jpg";
  return format.extensions[0];
}

function stemOf(path) {
  const name = P.fileName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

// Opens the conversion of `paths` (full paths; none: the pictures of `folder`) into a folder
// (`folder`, unless the person chooses another). Resolves once the dialog is closed, with what
// happened: { converted, skipped, failed: [{ path, reason }], cancelled }.
export async function openConvert(options) {
  const base = P.baseUrl();
  let paths = Array.isArray(options && options.paths) ? options.paths.filter(function (p) { return typeof p === "string" && p; }) : [];
  const shownFolder = options && typeof options.folder === "string" ? options.folder : "";
  if (!document.getElementById("pelmora-convert-style")) {
    const style = document.createElement("style");
    style.id = "pelmora-convert-style";
    style.textContent = STYLE;
    document.head.appendChild(style);
  }
  const old = document.getElementById("pelmora-convert");
  if (old) old.remove();
  const dialog = document.createElement("dialog");
  dialog.id = "pelmora-convert";
  dialog.innerHTML = HTML;
  document.body.appendChild(dialog);
  const q = function (selector) { return dialog.querySelector(selector); };
  const setState = function (state) { dialog.dataset.state = state; };
  const outcome = { converted: 0, skipped: 0, failed: [], cancelled: false };
  let resolveClosed;
  const closed = new Promise(function (resolve) { resolveClosed = resolve; });
  let running = false;
  dialog.addEventListener("cancel", function (e) { if (running) e.preventDefault(); });
  dialog.addEventListener("close", function () {
    dialog.remove();
    resolveClosed(outcome);
  });

  let destFolder = shownFolder || (paths.length ? P.folderOf(paths[0]) : "");
  const showWhat = function () {
    q(".what").textContent = paths.length ? "Convert " + plural(paths.length, "picture", "pictures") +
      (paths.length === 1 ? " (" + P.fileName(paths[0]) + ")" : "") + "." : "There are no pictures to convert.";
    q(".folder").textContent = destFolder || "(no folder)";
  };
  if (!paths.length && shownFolder) paths = await folderPictures(shownFolder);
  q(".sourceFolder").hidden = !!(options && Array.isArray(options.paths) && options.paths.length);
  setState("setup");
  showWhat();
  dialog.showModal();

  // The formats, and the options of the one chosen (as last used for it).
  const formats = await F.writableFormats(base);
  const select = q(".format");
  for (const f of formats) {
    const option = document.createElement("option");
    option.value = f.format;
    option.textContent = f.label;
    select.appendChild(option);
  }
  select.value = formats.some(function (f) { return f.format === "webp"; }) ? "webp" : (formats[0] && formats[0].format) || "";
  let readOptions = function () { return {}; };
  const showOptions = async function () {
    const format = select.value;
    const values = await F.rememberedOptions(P.plugin, format);
    if (select.value === format) readOptions = F.optionsForm(q(".options"), format, values);
  };
  select.addEventListener("change", showOptions);
  await showOptions();
  setState("ready");

  q(".sourceFolder").addEventListener("click", async function () {
    const chosen = await chooseFolder("The folder of the pictures to convert", shownFolder);
    if (!chosen) return;
    paths = await folderPictures(chosen);
    if (!shownFolder) destFolder = chosen;
    showWhat();
  });
  q(".chooseFolder").addEventListener("click", async function () {
    const chosen = await chooseFolder("Save the converted pictures into", destFolder);
    if (chosen) destFolder = chosen;
    showWhat();
  });
  q(".close").addEventListener("click", function () { dialog.close(); });
  q(".done").addEventListener("click", function () { dialog.close(); });

  // The one question for the lot: resolves with "replace", "skip" or "keep".
  function askExisting(count) {
    q(".setup").hidden = true;
    q(".exists").hidden = false;
    q(".existsText").textContent = (count === 1 ? "1 picture already exists" : count + " pictures already exist") +
      " in " + destFolder + ". Replace " + (count === 1 ? "it" : "them") + ", skip " +
      (count === 1 ? "it" : "them") + ", or keep both (the new " + (count === 1 ? "one gets" : "ones get") + " a number)?";
    setState("exists");
    return new Promise(function (resolve) {
      q(".replace").onclick = function () { resolve("replace"); };
      q(".skip").onclick = function () { resolve("skip"); };
      q(".keepBoth").onclick = function () { resolve("keep"); };
    });
  }

  q(".start").addEventListener("click", async function () {
    const format = formats.find(function (f) { return f.format === select.value; });
    const problem = q(".problem");
    if (!format) return void (problem.textContent = "Choose a format.");
    if (!paths.length) return void (problem.textContent = "There are no pictures to convert.");
    if (!destFolder) return void (problem.textContent = "Choose the folder to save into.");
    const resize = q(".resize").checked;
    const box = { width: Math.round(Number(q(".width").value)), height: Math.round(Number(q(".height").value)) };
    if (resize && !(box.width >= 1 && box.height >= 1)) return void (problem.textContent = "Give the width and height to fit within.");
    const values = readOptions();
    await F.rememberOptions(P.plugin, format.format, values);
    const config = F.conversionConfig(format.format, values, resize ? box : null, true);
    q(".start").disabled = true;

    // Where each picture goes; names already given to this batch count as taken.
    const ext = extensionFor(format);
    const jobs = paths.map(function (src) { return { src: src, dst: P.joinPath(destFolder, stemOf(src) + "." + ext) }; });
    const planned = new Set();
    const existing = [];
    for (const job of jobs) {
      if (planned.has(job.dst) || (await P.fileExists(job.dst))) existing.push(job);
      planned.add(job.dst);
    }
    let todo = jobs;
    if (existing.length) {
      const answer = await askExisting(existing.length);
      if (answer === "skip") {
        outcome.skipped = existing.length;
        todo = jobs.filter(function (j) { return existing.indexOf(j) < 0; });
      } else if (answer === "keep") {
        const taken = new Set(jobs.filter(function (j) { return existing.indexOf(j) < 0; }).map(function (j) { return j.dst; }));
        for (const job of existing) {
          const name = await F.keptName(P.fileName(job.dst), async function (candidate) {
            const path = P.joinPath(destFolder, candidate);
            return taken.has(path) || (await P.fileExists(path)) !== false;
          });
          if (name) job.dst = P.joinPath(destFolder, name);
          taken.add(job.dst);
        }
      }
    }
    run(todo, config);
  });

  async function run(todo, config) {
    running = true;
    q(".setup").hidden = true;
    q(".exists").hidden = true;
    q(".running").hidden = false;
    setState("running");
    const total = todo.length;
    const bar = q(".bar");
    bar.max = Math.max(1, total);
    const started = Date.now();
    const batch = "convert-" + started + "-" + Math.random().toString(36).slice(2);
    const active = new Map();  // jid -> job
    let next = 0;
    let finished = 0;
    let cancelled = false;
    let cancelTimer = null;

    const show = function () {
      bar.value = finished;
      q(".count").textContent = finished + " / " + total;
      q(".timeLeft").textContent = cancelled ? "" : F.timeLeftText(Date.now() - started, finished, total);
      const now = Array.from(active.values()).map(function (j) { return P.fileName(j.dst); });
      q(".current").textContent = now.length ? "Writing " + now.join(", ") : "";
      dialog.dataset.done = String(finished);
    };
    // Cancel stops every running conversion; asked again until they have all ended, so one
    // that had not started when Cancel was pressed is stopped as soon as it does.
    const cancelRunning = function () {
      for (const jid of active.keys()) P.imagePost(base, { action: "cancel", jid: jid }).catch(function () {});
    };
    q(".stop").onclick = function () {
      if (cancelled) return;
      cancelled = true;
      outcome.cancelled = true;
      setState("cancelling");
      q(".stop").disabled = true;
      cancelRunning();
      cancelTimer = setInterval(cancelRunning, 150);
      show();
    };

    await new Promise(function (allDone) {
      const lanes = Math.max(1, Math.min(total, navigator.hardwareConcurrency || 2));
      const startNext = function () {
        if (cancelled || next >= total) {
          if (active.size === 0) allDone();
          return;
        }
        const job = todo[next];
        const jid = batch + "-" + next;
        next += 1;
        active.set(jid, job);
        show();
        P.imagePost(base, { action: "convert", src: job.src, dst: job.dst, cancelable: true, jid: jid, config: config })
          .then(function () {
            outcome.converted += 1;
          }, function (e) {
            const text = String(e && e.message || e);
            if (!(cancelled && /cancel/i.test(text))) {
              outcome.failed.push({ path: job.src, reason: F.conversionFailure(job.src, job.dst, text) });
            }
          })
          .then(function () {
            active.delete(jid);
            finished += 1;
            show();
            startNext();
          });
      };
      if (total === 0) allDone();
      for (let i = 0; i < lanes; ++i) startNext();
    });
    if (cancelTimer) clearInterval(cancelTimer);
    running = false;
    finish(total);
  }

  function finish(total) {
    const list = q(".failures");
    for (const f of outcome.failed) {
      const item = document.createElement("li");
      item.textContent = f.reason;
      list.appendChild(item);
    }
    const parts = [plural(outcome.converted, "picture converted", "pictures converted")];
    if (outcome.skipped) parts.push(plural(outcome.skipped, "skipped", "skipped"));
    if (outcome.failed.length) parts.push(plural(outcome.failed.length, "could not be converted", "could not be converted"));
    const notDone = total - outcome.converted - outcome.failed.length;
    if (outcome.cancelled && notDone > 0) parts.push(notDone + " not converted: cancelled");
    const text = parts.join(", ") + ".";
    q(".result").textContent = text;
    q(".current").textContent = "";
    q(".timeLeft").textContent = "";
    q(".stop").hidden = true;
    q(".done").hidden = false;
    setState(outcome.cancelled ? "cancelled" : "finished");
    if (!document.hasFocus() || document.visibilityState !== "visible") {
      P.plugin("notification", "notify", { options: { title: outcome.cancelled ? "Conversion cancelled" : "Conversion finished",
        body: text } }).catch(function () {});
    }
  }

  return closed;
}
