// Converts many pictures at once: a dialog in the page asks for the format and its options, an
// optional size to fit and the destination folder; existing files are replaced, skipped or kept
// beside the new ones as the person says, once for the lot. The conversions run side by side,
// with a progress bar, the time left and Cancel (which stops the running conversions; nothing
// half-written stays). At the end the failures are listed, and the desktop is told when the
// window is not in front.
import * as F from "./formats.js";
import { planOutputs, settleOutputs, existingQuestion, extensionFor, createRun, resultText } from "./convert-plan.js";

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
    q(".existsText").textContent = existingQuestion(count, destFolder);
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

    // Where each picture goes: two pictures never share a file; the person is asked about the
    // files already in the folder, once for the lot.
    const plan = await planOutputs(paths, destFolder, extensionFor(format), P.fileExists);
    const answer = plan.existing.length ? await askExisting(plan.existing.length) : null;
    const settled = await settleOutputs(plan, answer, P.fileExists);
    outcome.skipped = settled.skipped;
    for (const job of settled.unnamed) {
      outcome.failed.push({ path: job.src, reason: F.conversionFailure(job.src, job.dst, "no free name is left") });
    }
    const todo = settled.todo;
    run(todo, config);
  });

  async function run(todo, config) {
    running = true;
    q(".setup").hidden = true;
    q(".exists").hidden = true;
    q(".running").hidden = false;
    setState("running");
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
    const total = conversions.total;
    bar.max = Math.max(1, total);
    function show() {
      const finished = conversions.finished;
      bar.value = finished;
      q(".count").textContent = finished + " / " + total;
      q(".timeLeft").textContent = conversions.cancelled ? "" : F.timeLeftText(Date.now() - started, finished, total);
      const now = conversions.writing().map(function (dst) { return P.fileName(dst); });
      q(".current").textContent = now.length ? "Writing " + now.join(", ") : "";
      dialog.dataset.done = String(finished);
    }
    q(".stop").onclick = function () {
      if (conversions.cancelled) return;
      outcome.cancelled = true;
      setState("cancelling");
      q(".stop").disabled = true;
      conversions.cancel();
    };
    const ran = await conversions.start();
    running = false;
    outcome.converted = ran.converted;
    outcome.failed = outcome.failed.concat(ran.failed);
    finish(total + (outcome.failed.length - ran.failed.length));
  }

  function finish(total) {
    const list = q(".failures");
    for (const f of outcome.failed) {
      const item = document.createElement("li");
      item.textContent = f.reason;
      list.appendChild(item);
    }
    const text = resultText(outcome, total);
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
