// Selecting recognised text by dragging (pages/text-select.js), over a picture of four known lines
// laid out as the viewer lays them: each line's box where it was found, its characters 10 pixels
// wide from the box's left edge.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";

const M = await import(pathToFileURL(path.resolve(process.env.PEL_PAGES_DIR || "pages", "text-select.js")).href);

const TEXTS = ["The quick brown fox", "jumps over the lazy dog", "and runs far away", "into the woods."];
// Lines 24 pixels high, 8 apart; the second's box reaches 2 pixels into the third's (a descender).
const BOXES = [[40, 20, 44], [40, 52, 78], [60, 84, 108], [40, 116, 140]];  // left, top, bottom

function page(texts, boxes) {
  return texts.map(function (text, i) {
    const [left, top, bottom] = boxes[i];
    const words = M.wordRanges(text).map(function (w) {
      return { start: w.start, end: w.end, left: left + 10 * w.start, right: left + 10 * w.end };
    });
    return { top: top, bottom: bottom, left: left, right: left + 10 * text.length, words: words };
  });
}

// The text a drag through `points` selects, as the page applies it at each move.
function dragged(lines, points) {
  const anchor = M.wordAt(lines, points[0][0], points[0][1]);
  let selection = null;
  for (const [x, y] of points.slice(1)) selection = M.selectionBetween(lines, anchor, M.wordAt(lines, x, y));
  return M.selectedText(TEXTS, selection);
}

// A drag from (x0, y0) to (x1, y1) in small steps, its height wavering by `waver` pixels.
function stroke(x0, y0, x1, y1, waver) {
  const out = [];
  for (let i = 0; i <= 20; ++i) {
    out.push([x0 + (x1 - x0) * i / 20, y0 + (y1 - y0) * i / 20 + (i % 2 ? waver : -waver)]);
  }
  return out;
}

test("a drag selects the words it passes over, line by line in reading order", () => {
  const lines = page(TEXTS, BOXES);
  const cases = [
    // Along one line, wavering into the gaps above and below it: that line's words only.
    ["along line 3 from its second word", stroke(115, 96, 220, 96, 9), "runs far away"],
    ["along line 2 from its start to its end", stroke(42, 65, 270, 65, 10), "jumps over the lazy dog"],
    ["along line 1, starting inside a word", stroke(95, 32, 165, 32, 8), "quick brown"],
    // Down through lines: the rest of the first, all between, the last up to the pointer's word.
    ["from line 1 down to line 3", stroke(95, 30, 105, 96, 0), "quick brown fox\njumps over the lazy dog\nand runs"],
    ["from line 4 up to line 2 (backwards)", stroke(65, 128, 105, 60, 0),
      "over the lazy dog\nand runs far away\ninto"],
    // Past the end of a line: through its last word; below the last line: into it.
    ["past the end of line 1 and on to the right", stroke(50, 32, 600, 36, 0), "The quick brown fox"],
    ["from line 3 to below the page", stroke(70, 96, 300, 400, 0), "and runs far away\ninto the woods."],
  ];
  for (const [what, points, expected] of cases) assert.equal(dragged(lines, points), expected, what);
});

test("where two lines' boxes overlap the nearer middle decides; beside each other the nearer across", () => {
  const lines = page(TEXTS, BOXES);
  assert.deepEqual(M.wordAt(lines, 50, 77), { line: 1, word: 0 }, "in the overlap, nearer line 2's middle");
  assert.deepEqual(M.wordAt(lines, 65, 85), { line: 2, word: 0 }, "in the overlap, nearer line 3's middle");
  assert.deepEqual(M.wordAt(lines, 300, 80), { line: 1, word: 4 }, "between lines, right of both: the nearer");
  // Two columns on one height: the pointer's own column, even past the left one's end.
  const columns = page(["left column", "right column"], [[0, 0, 20], [300, 0, 20]]);
  assert.deepEqual(M.wordAt(columns, 320, 10), { line: 1, word: 0 });
  assert.deepEqual(M.wordAt(columns, 150, 10), { line: 0, word: 1 });
  assert.equal(M.wordAt([], 1, 1), null);
});
