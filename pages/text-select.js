// Selecting the text recognised in a picture by dragging over it, as in a text document: the words
// from the one under the press to the one under the pointer, through the lines between, in the
// order the lines were found (the order "Copy all text" copies them). Pure: the page measures the
// lines and words where they stand on the screen and applies the answer. It imports nothing, so
// Node loads it as it is.

// The words of a line's text: [{ start, end }], character offsets of each run without blanks.
export function wordRanges(text) {
  const out = [];
  const re = /\S+/g;
  let m;
  while ((m = re.exec(String(text))) !== null) out.push({ start: m.index, end: m.index + m[0].length });
  return out;
}

// Distance from `v` to the span [low, high]; 0 inside it.
function outside(v, low, high) {
  return Math.max(low - v, 0, v - high);
}

// The word a point names, { line, word } (indexes), or null when no line has a word. `lines`:
// [{ top, bottom, left, right, words: [{ left, right, ... }] }] in reading order. The line is the
// one nearest the point up and down (a point between two lines belongs to the nearer; within the
// boxes of two that overlap, to the one whose middle is nearer); lines beside each other (columns)
// are told apart by the distance across. The word is the nearest of its line across: a point past
// the end of a line names its last word, one before its start its first.
export function wordAt(lines, x, y) {
  let best = -1;
  let key = null;
  lines.forEach(function (line, i) {
    if (!line.words || !line.words.length) return;
    const k = [outside(y, line.top, line.bottom), outside(x, line.left, line.right),
      Math.abs(y - (line.top + line.bottom) / 2)];
    if (key === null || k[0] < key[0] || (k[0] === key[0] && (k[1] < key[1] || (k[1] === key[1] && k[2] < key[2])))) {
      key = k;
      best = i;
    }
  });
  if (best < 0) return null;
  let word = 0;
  let distance = Infinity;
  lines[best].words.forEach(function (w, j) {
    const d = outside(x, w.left, w.right);
    if (d < distance) {
      distance = d;
      word = j;
    }
  });
  return { line: best, word: word };
}

function comesFirst(a, b) {
  return a.line < b.line || (a.line === b.line && a.word <= b.word);
}

// What a drag from the word `a` to the word `b` (either way) selects: { start, end }, each
// { line, offset }, from the start of the first word to the end of the last, both whole.
export function selectionBetween(lines, a, b) {
  const first = comesFirst(a, b) ? a : b;
  const last = first === a ? b : a;
  return {
    start: { line: first.line, offset: lines[first.line].words[first.word].start },
    end: { line: last.line, offset: lines[last.line].words[last.word].end },
  };
}

// The text of a selection over the lines' texts, a line to a line of text.
export function selectedText(texts, selection) {
  const out = [];
  for (let i = selection.start.line; i <= selection.end.line; ++i) {
    const from = i === selection.start.line ? selection.start.offset : 0;
    const to = i === selection.end.line ? selection.end.offset : texts[i].length;
    out.push(texts[i].slice(from, to));
  }
  return out.join("\n");
}
