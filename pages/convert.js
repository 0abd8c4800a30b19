// Converts many pictures at once: a dialog in the page asks for the format and its options, an
// optional size to fit and the destination folder; existing files are replaced, skipped or kept
// beside the new ones as the person says, once for the lot. The conversions run side by side,
// with a progress bar, the time left and Cancel (which stops the running conversions; nothing
// half-written stays). At the end the failures are listed, and the desktop is told when the
// window is not in front.
import * as F from "./formats.js";
import { captionName, shownMessage, showName } from "./pure.js";
import { planOutputs, settleOutputs, existingQuestion, extensionFor, createRun, resultText } from "./convert-plan.js";

const P = window.Pelmora;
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
      <button type="button" class="start suggested">Convert</button></div>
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
      <button type="button" class="done suggested" hidden>Close</button></div>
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

// ---- The dialog's steps -----------------------------------------------------------------------

// The dialog, new in the page (an earlier one is taken away): { dialog, q, setState }.
function makeDialog() {
  const old = document.getElementById("pelmora-convert");
  if (old) old.remove();
  const dialog = document.createElement("dialog");
  dialog.id = "pelmora-convert";
  dialog.innerHTML = HTML;
  document.body.appendChild(dialog);
  return {
    dialog: dialog,
    q: function (selector) { return dialog.querySelector(selector); },
    setState: function (state) { dialog.dataset.state = state; },
  };
}

// What is converted and where to: the pictures and the folder, which the person may choose
// again. `shown()` writes them into the dialog.
function whatAndWhere(ui, paths, shownFolder) {
  const q = ui.q;
  const chosen = {
    paths: paths,
    folder: shownFolder || (paths.length ? P.folderOf(paths[0]) : ""),
    shown: function () {
      const n = chosen.paths.length;
      q(".what").textContent = n ? "Convert " + plural(n, "picture", "pictures") +
        (n === 1 ? " (" + captionName(P.fileName(chosen.paths[0])) + ")" : "") + "." : "There are no pictures to convert.";
      showName(q(".folder"), chosen.folder || "(no folder)");
    },
  };
  q(".sourceFolder").addEventListener("click", async function () {
    const folder = await chooseFolder("The folder of the pictures to convert", shownFolder);
    if (!folder) return;
    chosen.paths = await folderPictures(folder);
    if (!shownFolder) chosen.folder = folder;
    chosen.shown();
  });
  q(".chooseFolder").addEventListener("click", async function () {
    const folder = await chooseFolder("Save the converted pictures into", chosen.folder);
    if (folder) chosen.folder = folder;
    chosen.shown();
  });
  return chosen;
}

// The formats offered (the one chosen last time first, else WebP where it is written), and the
// options of the one chosen as last used for it: { formats, format(), readOptions() }.
async function formatChoice(ui, base) {
  const formats = await F.writableFormats(base);
  const select = ui.q(".format");
  for (const f of formats) {
    const option = document.createElement("option");
    option.value = f.format;
    option.textContent = f.label;
    select.appendChild(option);
  }
  select.value = F.initialFormat(formats, await F.rememberedFormat(P.plugin));
  let readOptions = function () { return {}; };
  const showOptions = async function () {
    const format = select.value;
    const values = await F.rememberedOptions(P.plugin, format);
    if (select.value === format) readOptions = F.optionsForm(ui.q(".options"), format, values);
  };
  select.addEventListener("change", showOptions);
  await showOptions();
  return {
    format: function () { return formats.find(function (f) { return f.format === select.value; }); },
    readOptions: function () { return readOptions(); },
  };
}

// The settings of Convert as the form holds them: { format, values, box } (box null without a
// resize), or { problem } in words.
function readSettings(ui, choice, chosen) {
  const q = ui.q;
  const format = choice.format();
  if (!format) return { problem: "Choose a format." };
  if (!chosen.paths.length) return { problem: "There are no pictures to convert." };
  if (!chosen.folder) return { problem: "Choose the folder to save into." };
  const resize = q(".resize").checked;
  const box = { width: Math.round(Number(q(".width").value)), height: Math.round(Number(q(".height").value)) };
  if (resize && !(box.width >= 1 && box.height >= 1)) return { problem: "Give the width and height to fit within." };
  return { format: format, values: choice.readOptions(), box: resize ? box : null };
}

// The one question for the lot: resolves with "replace", "skip" or "keep".
function askExisting(ui, count, folder) {
  const q = ui.q;
  q(".setup").hidden = true;
  q(".exists").hidden = false;
  q(".existsText").textContent = existingQuestion(count, folder);
  ui.setState("exists");
  // The focus on an answer that loses nothing: Enter keeps the files there and converts.
  q(".keepBoth").focus();
  return new Promise(function (resolve) {
    q(".replace").onclick = function () { resolve("replace"); };
    q(".skip").onclick = function () { resolve("skip"); };
    q(".keepBoth").onclick = function () { resolve("keep"); };
  });
}

// Where each picture goes: two pictures never share a file; the person is asked about the files
// already in the folder, once for the lot. { todo, skipped, failed }.
async function outputs(ui, paths, folder, format) {
  const plan = await planOutputs(paths, folder, extensionFor(format), P.fileExists, P.fileIdentity);
  const answer = plan.existing.length ? await askExisting(ui, plan.existing.length, folder) : null;
  const settled = await settleOutputs(plan, answer, P.fileExists);
  return {
    todo: settled.todo,
    skipped: settled.skipped,
    failed: settled.unnamed.map(function (job) {
      return { path: job.src, reason: F.conversionFailure(job.src, job.dst, "no free name is left") };
    }),
  };
}

// Runs the conversions with the progress bar, the files being written, the time left and
// Cancel; resolves with the run's outcome once every conversion has ended. The bar counts the
// pictures done (written or failed) of all that were to be converted, `failedBefore` of them
// failed already, as the words at the end do: a conversion Cancel stopped is not done.
function runWithProgress(ui, base, todo, failedBefore, config, outcome) {
  const q = ui.q;
  q(".setup").hidden = true;
  q(".exists").hidden = true;
  q(".running").hidden = false;
  ui.setState("running");
  const bar = q(".bar");
  const started = Date.now();
  const conversions = createRun(todo, {
    lanes: navigator.hardwareConcurrency || 2,
    convert: function (job, jid) {
      return P.imagePost(base, { action: "convert", src: job.src, dst: job.dst, cancelable: true, jid: jid, config: config });
    },
    cancel: function (jid) { return P.imagePost(base, { action: "cancel", jid: jid }); },
    failure: function (job, text) { return F.conversionFailure(job.src, job.dst, text); },
    changed: function () { show(); },
  });
  const total = failedBefore + conversions.total;
  bar.max = Math.max(1, total);
  function show() {
    const finished = conversions.finished;
    const done = failedBefore + conversions.completed;
    bar.value = done;
    q(".count").textContent = done + " / " + total;
    q(".timeLeft").textContent = conversions.cancelled ? "" :
      F.timeLeftText(Date.now() - started, finished, conversions.total);
    const now = conversions.writing().map(function (dst) { return captionName(P.fileName(dst)); });
    q(".current").textContent = now.length ? "Writing " + now.join(", ") : "";
    ui.dialog.dataset.done = String(finished);
  }
  q(".stop").onclick = function () {
    if (conversions.cancelled) return;
    outcome.cancelled = true;
    ui.setState("cancelling");
    q(".stop").disabled = true;
    conversions.cancel();
  };
  return conversions.start();
}

// The end: the failures listed, what happened in words, and the desktop told when the window is
// not in front. `total`: the pictures that were to be converted.
function finish(ui, outcome, total) {
  const q = ui.q;
  const list = q(".failures");
  for (const f of outcome.failed) {
    const item = document.createElement("li");
    item.textContent = shownMessage(f.reason);
    list.appendChild(item);
  }
  const text = resultText(outcome, total);
  q(".result").textContent = text;
  q(".current").textContent = "";
  q(".timeLeft").textContent = "";
  q(".stop").hidden = true;
  q(".done").hidden = false;
  q(".done").focus();
  ui.setState(outcome.cancelled ? "cancelled" : "finished");
  if (!document.hasFocus() || document.visibilityState !== "visible") {
    P.plugin("notification", "notify", { options: { title: outcome.cancelled ? "Conversion cancelled" : "Conversion finished",
      body: text } }).catch(function () {});
  }
}

// Opens the conversion of `paths` (full paths; none: the pictures of `folder`) into a folder
// (`folder`, unless the person chooses another). Resolves once the dialog is closed, with what
// happened: { converted, skipped, failed: [{ path, reason }], cancelled }.
export async function openConvert(options) {
  const base = P.baseUrl();
  const given = Array.isArray(options && options.paths) ?
    options.paths.filter(function (p) { return typeof p === "string" && p; }) : [];
  const shownFolder = options && typeof options.folder === "string" ? options.folder : "";
  const ui = makeDialog();
  const q = ui.q;
  const outcome = { converted: 0, skipped: 0, failed: [], cancelled: false };
  let running = false;
  const closed = new Promise(function (resolve) {
    ui.dialog.addEventListener("close", function () {
      ui.dialog.remove();
      resolve(outcome);
    });
  });
  ui.dialog.addEventListener("cancel", function (e) { if (running) e.preventDefault(); });

  const chosen = whatAndWhere(ui, given.length || !shownFolder ? given : await folderPictures(shownFolder), shownFolder);
  q(".sourceFolder").hidden = !!(options && Array.isArray(options.paths) && options.paths.length);
  ui.setState("setup");
  chosen.shown();
  ui.dialog.showModal();

  const choice = await formatChoice(ui, base);
  ui.setState("ready");
  q(".close").addEventListener("click", function () { ui.dialog.close(); });
  q(".done").addEventListener("click", function () { ui.dialog.close(); });

  q(".start").addEventListener("click", async function () {
    const settings = readSettings(ui, choice, chosen);
    if (settings.problem) return void (q(".problem").textContent = settings.problem);
    await F.rememberOptions(P.plugin, settings.format.format, settings.values);
    await F.rememberFormat(P.plugin, settings.format.format);
    const config = F.conversionConfig(settings.format.format, settings.values, settings.box, true);
    q(".start").disabled = true;
    const planned = await outputs(ui, chosen.paths, chosen.folder, settings.format);
    outcome.skipped = planned.skipped;
    outcome.failed = planned.failed;
    running = true;
    const ran = await runWithProgress(ui, base, planned.todo, planned.failed.length, config, outcome);
    running = false;
    outcome.converted = ran.converted;
    outcome.failed = outcome.failed.concat(ran.failed);
    finish(ui, outcome, planned.todo.length + planned.failed.length);
  });

  return closed;
}
