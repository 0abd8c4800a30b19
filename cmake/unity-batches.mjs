// Sorts a library's sources into batches that are compiled as one (see pel_unity_batches in
// Unity.cmake), and the test sources a namespace cannot hold (pel_batch_test_sources). Two
// sources share a batch only when nothing of one can change what the other means:
// - neither defines at namespace scope a name the other defines too (helpers in anonymous
//   namespaces, statics, types, free functions): two helpers of one name in one compilation
//   would be overloads of each other, and a call could silently reach the other source's one;
//   nor has a name of internal linkage that the other's project headers declare;
// - a source that pulls a namespace in (`using namespace` at file scope) comes last in its batch,
//   after every source that does not; a batch holds such sources only when they pull in the same;
// - a source that defines a macro it does not undefine compiles alone;
// - sources that include the X11 headers, directly or through the project's headers, share
//   batches only with each other (Xlib's None, Bool, Status... are macros).
// The names come from Universal Ctags.
//
// - a source that includes the headers of a project library its own does not link compiles
//   alone (see pel_unity_batches).
//
//   node unity-batches.mjs <project root> <batch size> <out file> <folders> <sources...>
// <folders>: the libraries' folders (or headers), comma-separated, "+" before those of this
// library and the ones it links, "-" before the others.
// Writes one line a source, in the order to compile them: "<batch>\t<path>", where the batch is
// "-" for a source that compiles alone.
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { execFileSync } from 'node:child_process';

const [root, sizeArg, outFile, foldersArg, ...sources] = process.argv.slice(2);
// An entry may also name a header (a library that shares its folder with another names its own).
const folders = foldersArg.split(',').filter(Boolean)
  .map((f) => {
    const path = resolve(f.slice(1));
    return { linked: f[0] === '+', dir: /\.h$/.test(path) ? path : path + '/' };
  })
  .sort((a, b) => b.dir.length - a.dir.length);
// Whether a header belongs to a library this one does not link (the header itself, or else the
// deepest folder, decides), and has code there: a header with no source of its own beside it
// (types, constants, inline functions: desk/types.h) calls nothing of that library.
function foreign(header) {
  const owner = folders.find((f) => (f.dir.endsWith('/') ? header.startsWith(f.dir) : header === f.dir));
  if (owner === undefined || owner.linked) return false;
  const stem = header.replace(/\.(h|hpp)$/, '');
  return ['.cpp', '.cc', '.c'].some((ext) => existsSync(stem + ext)) ||
    /^[ \t]*(extern|[A-Za-z_][A-Za-z0-9_:<>,* &]*[ \t*&]+[A-Za-z_][A-Za-z0-9_]*[ \t]*\([^;{]*\)[ \t]*(const)?[ \t]*;)/m
      .test(readFileSync(header, 'utf8').replace(/^[ \t]*(inline|constexpr|static|using|typedef|friend)\b.*$/gm, ''));
}
const size = Number(sizeArg);

// The project's headers a source includes, directly or through other headers.
const headersOf = new Map();
function projectHeaders(file) {
  if (headersOf.has(file)) return headersOf.get(file);
  const found = new Set();
  headersOf.set(file, found);
  const text = readFileSync(file, 'utf8');
  for (const m of text.matchAll(/^[ \t]*#[ \t]*include[ \t]*"([^"]+)"/gm)) {
    // The folders a source's includes are looked for in: its own, the project's, and for the
    // tests the tests' own.
    const header = [dirname(file), root, resolve(root, 'tests')].map((d) => resolve(d, m[1]))
      .find((path) => existsSync(path)) ?? null;
    if (!header || found.has(header)) continue;
    found.add(header);
    for (const h of projectHeaders(header)) found.add(h);
  }
  return found;
}

function includesX11(file) {
  return [file, ...projectHeaders(file)].some((f) =>
    /^[ \t]*#[ \t]*include[ \t]*<X11\//m.test(readFileSync(f, 'utf8')));
}

function leavesMacros(text) {
  for (const m of text.matchAll(/^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)/gm)) {
    const undef = new RegExp(`^[ \\t]*#[ \\t]*undef[ \\t]+${m[1]}\\b`, 'm');
    if (!undef.test(text.slice(m.index))) return true;
  }
  return false;
}

// GoogleTest's TEST(Suite, Name) and the like read as functions of the macro's name; each makes a
// class of its own suite and name, which no two tests of a program share.
const testMacros = /^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|TYPED_TEST_SUITE_P|REGISTER_TYPED_TEST_SUITE_P|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P)$/;

// Names declared at namespace scope, per file; and of a source's, those of internal linkage
// (anonymous namespaces, statics).
function namesOf(files) {
  const all = new Map(files.map((f) => [f, new Set()]));
  const internal = new Map(files.map((f) => [f, new Set()]));
  if (files.length === 0) return { all, internal };
  const tags = execFileSync('ctags', ['-o', '-', '--language-force=C++', '--kinds-C++=cdfgpstuvx',
                                      '--fields=+KZf', '--extras=-q', ...files],
                           { encoding: 'utf8', maxBuffer: 256 << 20 });
  for (const line of tags.split('\n')) {
    const parts = line.split('\t');
    if (parts.length < 4 || parts[0].startsWith('__anon') || testMacros.test(parts[0])) continue;
    const fields = parts.slice(3);
    const scope = fields.find((p) => p.startsWith('scope:'));
    if (scope && !scope.startsWith('scope:namespace:')) continue;
    all.get(parts[1])?.add(parts[0]);
    if ((scope && /__anon[0-9a-f]+$/.test(scope)) || fields.includes('file:')) {
      internal.get(parts[1])?.add(parts[0]);
    }
  }
  return { all, internal };
}
const own = namesOf(sources);
const headers = [...new Set(sources.flatMap((s) => [...projectHeaders(s)]))];
const declared = namesOf(headers).all;

const facts = sources.map((path) => {
  const text = readFileSync(path, 'utf8');
  return {
    path,
    x11: includesX11(path),
    alone: leavesMacros(text) || [...projectHeaders(path)].some(foreign),
    using: usingKey(text),
    names: own.all.get(path),
    internal: own.internal.get(path),
    seen: new Set([...projectHeaders(path)].flatMap((h) => [...declared.get(h)])),
  };
});

// The using directives at file scope, each with the namespace it was given in: sources whose
// directives are the same may share a batch (the later one says again what the earlier said).
function usingKey(text) {
  const key = [];
  let space = '';
  for (const line of text.split('\n')) {
    if (/^namespace[ \t]/.test(line)) space = line.trim();
    else if (/^using[ \t]+namespace[ \t]/.test(line)) key.push(`${space}|${line.trim()}`);
  }
  return key.sort().join('\n');
}

function clashes(a, b) {
  if (a.using && b.using && a.using !== b.using) return true;
  for (const n of a.names) if (b.names.has(n)) return true;
  // One source's helper beside a name the other's headers declare: the headers' own code, or
  // the other source, could reach the helper.
  for (const n of a.internal) if (b.seen.has(n)) return true;
  for (const n of b.internal) if (a.seen.has(n)) return true;
  return false;
}

const lines = [];
let index = 0;
for (const x11 of [false, true]) {
  const batches = [];
  for (const f of facts) {
    if (f.x11 !== x11) continue;
    if (f.alone) {
      lines.push(`-\t${f.path}`);
      continue;
    }
    let batch = batches.find((b) => b.length < size && b.every((o) => !clashes(o, f)));
    if (!batch) batches.push((batch = []));
    batch.push(f);
  }
  for (const batch of batches) {
    const name = batch.length > 1 ? String(index++) : '-';
    batch.sort((a, b) => Number(a.using !== "") - Number(b.using !== ""));
    for (const f of batch) lines.push(`${name}\t${f.path}`);
  }
}
writeFileSync(outFile, lines.join('\n') + '\n');
