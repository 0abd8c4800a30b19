// The formats the codec library writes, each format's options and where they are remembered, and
// the texts the editor and the batch conversion share: names for kept copies, sizes that fit,
// time left, and failures in a person's words.
import { captionName } from "./pure.js";

// The image extensions of the program's MIME table (tools/mime/mime-types.data), in its order.
export const MIME_EXTENSIONS = [
  "bmp", "gif", "jxr", "jls", "jpg", "bpg", "orf", "rw2", "png", "ktx", "j2c", "jp2", "jpx", "jpm",
  "mj2", "ico", "cur", "flif", "psd", "webp", "jxl", "dwg", "xcf", "raf", "tif", "cr2", "nef", "arw",
  "dng", "exr", "apng", "avci", "avcs", "avif", "dib", "cgm", "drle", "dpx", "emf", "fits", "g3",
  "heic", "heics", "heif", "heifs", "hej2", "hsj2", "ief", "jpg2", "jpeg", "jpe", "jph", "jhc", "jpgm",
  "jpf", "jxra", "jxrs", "jxs", "jxsc", "jxsi", "jxss", "ktx2", "sgi", "svg", "svgz", "t38", "tiff",
  "tfx", "wmf", "btif", "btf", "pti", "azv", "uvi", "uvvi", "uvg", "uvvg", "djvu", "djv", "dxf", "fbs",
  "fpx", "fst", "mmr", "rlc", "dds", "mdi", "wdp", "npx", "b16", "tap", "vtf", "wbmp", "xif", "pcx",
  "3ds", "ras", "cmx", "fh", "fhc", "fh4", "fh5", "fh7", "jng", "sid", "pic", "pct", "pnm", "pbm",
  "pgm", "ppm", "rgb", "tga", "xbm", "xpm", "xwd",
];

// What people call the codec's formats; an unknown one is shown by its own name.
const LABELS = {
  jpeg: "JPEG", png: "PNG", webp: "WebP", tiff: "TIFF", heif: "HEIF / AVIF", bmp: "BMP", gif: "GIF",
  targa: "TGA", openexr: "OpenEXR", jpeg2000: "JPEG 2000", pnm: "PNM", ico: "Icon", dds: "DDS",
  dpx: "DPX", fits: "FITS", sgi: "SGI", hdr: "Radiance HDR", psd: "Photoshop", jpegxl: "JPEG XL",
};

// The options a format has, and their defaults. Quality runs from 1 to 100; compression is one
// of the listed choices: the codec's compression text (TIFF), or the zlib level (PNG: the
// codec's own PNG level wins over a compression text, so the level goes as the writer's
// attribute).
export const FORMAT_OPTIONS = {
  jpeg: { quality: 90 },
  webp: { quality: 90 },
  heif: { quality: 90 },
  png: { compression: "6", choices: [["1", "Fast (1)"], ["3", "3"], ["6", "Normal (6)"], ["9", "Smallest (9)"]] },
  tiff: { compression: "lzw", choices: [
    ["none", "None"], ["lzw", "LZW"], ["zip", "ZIP (Deflate)"], ["packbits", "PackBits"]] },
};

export function extensionOf(path) {
  const name = String(path).split("/").pop() || "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// ---- which formats are written ------------------------------------------------------------------

// Each extension's writer as the program answers it ("/getimage" supports, one extension a call):
// asked once per page and kept. A promise of the format's name, or null without a writer.
const writers = new Map();

function writerOf(base, ext) {
  if (!writers.has(ext)) {
    const url = base + "/getimage?action=supports&output=1&features=alpha&path=" +
      encodeURIComponent("/pelmora." + ext);
    writers.set(ext, fetch(url).then(async function (response) {
      if (!response.ok) return null;
      const answer = await response.json();
      return answer && typeof answer.format === "string" && answer.format ? answer.format : null;
    }).catch(function () { return null; }));
  }
  return writers.get(ext);
}

// The formats written, as [{ format, label, extensions }] in the MIME table's order (a format's
// first extension is the one it is saved with).
export async function writableFormats(base) {
  const answers = await Promise.all(MIME_EXTENSIONS.map(function (ext) { return writerOf(base, ext); }));
  return groupFormats(MIME_EXTENSIONS, answers);
}

export function groupFormats(extensions, answers) {
  const byFormat = new Map();
  extensions.forEach(function (ext, i) {
    const format = answers[i];
    if (!format) return;
    if (!byFormat.has(format)) byFormat.set(format, { format: format, label: LABELS[format] || format, extensions: [] });
    byFormat.get(format).extensions.push(ext);
  });
  return Array.from(byFormat.values());
}

// The entry of `formats` that writes files named `path`, or null.
export function formatOfPath(formats, path) {
  const ext = extensionOf(path);
  return formats.find(function (f) { return f.extensions.indexOf(ext) >= 0; }) || null;
}

// The save chooser's filters: one a format, its extensions as the table lists them.
export function chooserFilters(formats) {
  return formats.map(function (f) { return { name: f.label, extensions: f.extensions.slice() }; });
}

// ---- options ------------------------------------------------------------------------------------

// The values a format is written with when nothing was chosen.
export function defaultOptions(format) {
  const o = FORMAT_OPTIONS[format];
  if (!o) return {};
  return o.quality !== undefined ? { quality: o.quality } : { compression: o.compression };
}

// Values read back (from settings or a form) made safe: a quality is a whole number 1..100, a
// compression one of the format's choices; anything else is the default.
export function cleanOptions(format, values) {
  const o = FORMAT_OPTIONS[format];
  if (!o) return {};
  const v = values && typeof values === "object" ? values : {};
  if (o.quality !== undefined) {
    const q = Math.round(Number(v.quality));
    return { quality: Number.isFinite(q) && q >= 1 && q <= 100 ? q : o.quality };
  }
  const known = o.choices.some(function (c) { return c[0] === v.compression; });
  return { compression: known ? v.compression : o.compression };
}

function settingKey(format) {
  return "convert.options." + format;
}

// A format's options as last chosen (the defaults the first time).
export async function rememberedOptions(plugin, format) {
  if (!FORMAT_OPTIONS[format]) return {};
  try {
    const text = await plugin("defaults", "get", { key: settingKey(format), type: "string" });
    return cleanOptions(format, typeof text === "string" && text ? JSON.parse(text) : null);
  } catch (e) {
    return defaultOptions(format);
  }
}

export async function rememberOptions(plugin, format, values) {
  if (!FORMAT_OPTIONS[format]) return;
  try {
    await plugin("defaults", "set", { key: settingKey(format), type: "string",
      value: JSON.stringify(cleanOptions(format, values)) });
  } catch (e) {
    // Not remembered: the next time starts from the defaults.
  }
}

// ---- the batch's format -----------------------------------------------------------------------

const FORMAT_KEY = "convert.format";

// The format the batch offers first, of `formats` ([{ format }]): the one chosen last time
// (`remembered`) while it is still written, else WebP where it is written, else the first.
export function initialFormat(formats, remembered) {
  const has = function (name) { return formats.some(function (f) { return f.format === name; }); };
  if (typeof remembered === "string" && remembered && has(remembered)) return remembered;
  if (has("webp")) return "webp";
  return formats.length ? formats[0].format : "";
}

// The batch's format as last chosen ("" when none was).
export async function rememberedFormat(plugin) {
  try {
    const text = await plugin("defaults", "get", { key: FORMAT_KEY, type: "string" });
    return typeof text === "string" ? text : "";
  } catch (e) {
    return "";
  }
}

export async function rememberFormat(plugin, format) {
  try {
    await plugin("defaults", "set", { key: FORMAT_KEY, type: "string", value: String(format) });
  } catch (e) {
    // Not remembered: the next batch offers WebP first.
  }
}

// The codec's `config` for a format's options, an optional fit box and orientation.
export function conversionConfig(format, values, box, orient) {
  const options = cleanOptions(format, values);
  const config = format === "png"
    ? { attributes: { "png:compressionLevel": Number(options.compression) } }
    : Object.assign({}, options);
  if (box && box.width > 0) config.width = Math.round(box.width);
  if (box && box.height > 0) config.height = Math.round(box.height);
  if (orient) config.orient = true;
  return config;
}

// Fills `container` with the form of a format's options; the returned function reads it.
export function optionsForm(container, format, values) {
  const doc = container.ownerDocument;
  container.textContent = "";
  const o = FORMAT_OPTIONS[format];
  const v = cleanOptions(format, values);
  if (!o) {
    const note = doc.createElement("p");
    note.textContent = "This format has no options.";
    container.appendChild(note);
    return function () { return {}; };
  }
  const label = doc.createElement("label");
  container.appendChild(label);
  if (o.quality !== undefined) {
    label.append("Quality ");
    const range = doc.createElement("input");
    range.type = "range";
    range.min = "1";
    range.max = "100";
    range.value = String(v.quality);
    range.className = "quality";
    const shown = doc.createElement("output");
    shown.textContent = range.value;
    range.addEventListener("input", function () { shown.textContent = range.value; });
    label.append(range, " ", shown);
    return function () { return cleanOptions(format, { quality: Number(range.value) }); };
  }
  label.append("Compression ");
  const select = doc.createElement("select");
  select.className = "compression";
  for (const [value, text] of o.choices) {
    const option = doc.createElement("option");
    option.value = value;
    option.textContent = text;
    select.appendChild(option);
  }
  select.value = v.compression;
  label.appendChild(select);
  return function () { return cleanOptions(format, { compression: select.value }); };
}

// ---- names, sizes and time -----------------------------------------------------------------------

// "name (1).ext", "name (2).ext", ...: the first that `taken(name)` says is free.
export async function keptName(name, taken) {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  for (let n = 1; n < 10000; ++n) {
    const candidate = stem + " (" + n + ")" + ext;
    if (!(await taken(candidate))) return candidate;
  }
  return null;
}

// The size of a w by h picture once it fits inside the box (a side of 0 is free), never enlarged.
export function fitSize(w, h, boxW, boxH) {
  let s = 1;
  if (boxW > 0) s = Math.min(s, boxW / w);
  if (boxH > 0) s = Math.min(s, boxH / h);
  if (s >= 1) return { width: w, height: h };
  return { width: Math.max(1, Math.round(w * s)), height: Math.max(1, Math.round(h * s)) };
}

// "about 2 minutes left" from the time taken so far; "" until a file is done.
export function timeLeftText(elapsedMs, done, total) {
  if (done <= 0 || done >= total || elapsedMs <= 0) return "";
  const seconds = Math.ceil((elapsedMs / done) * (total - done) / 1000);
  if (seconds < 60) return "about " + seconds + (seconds === 1 ? " second" : " seconds") + " left";
  const minutes = Math.round(seconds / 60);
  return "about " + minutes + (minutes === 1 ? " minute" : " minutes") + " left";
}

// Why a file could not be written, in a person's words, its names as a caption shows them; the
// library's own text stays in the log.
export function conversionFailure(source, dest, text) {
  const t = String(text || "");
  const name = captionName(String(source).split("/").pop());
  const ext = extensionOf(dest);
  const folder = captionName(String(dest).slice(0, Math.max(1, String(dest).lastIndexOf("/"))));
  if (/cannot write files of type|no writer|unsupported|could not find a format|no file type/i.test(t)) {
    return "Pelmora cannot save pictures as " + (ext ? captionName("." + ext) : "files without a type") + ".";
  }
  if (/cancel/i.test(t)) return name + " was not converted: the conversion was cancelled.";
  if (/premature end|ends early|truncat/i.test(t)) return name + " is damaged (it ends early).";
  if (/denied|permission|read-only/i.test(t)) return "Pelmora may not write into " + folder + ".";
  if (/no space/i.test(t)) return "There is no room left in " + folder + " for " + captionName(String(dest).split("/").pop()) + ".";
  if (/no such file|not exist|ENOENT/i.test(t)) return name + " is gone: it was moved or deleted.";
  if (/not a regular file/i.test(t)) return name + " is not a file.";
  if (/cannot open|could not open|cannot decode|invalid|corrupt|bad|damaged|error reading|not a|unknown|failed to read|read error/i.test(t)) {
    return name + " is damaged or is not an image Pelmora can read.";
  }
  return name + " could not be converted (" + t + ").";
}
