// The editor's edits since the last save, with undo and redo: turns (rotations and flips, by the
// names of Pelmora.EDITS) and resizes to fit a box. Pure: the orientation arithmetic is handed in.

// `turn` is Pelmora: its EDITS, composeOrientation and swapsSides.
export function createEditList(turn) {
  let edits = [];
  let done = 0;

  // The net edit of the first `count` edits: { orientation, box } where box is the fit box in
  // the turned picture's sides (null without a resize). Fitting into one box and then another
  // is fitting into the smaller of each side.
  function net(count) {
    let orientation = 1;
    let box = null;
    for (const e of edits.slice(0, count)) {
      if (e.kind === "turn") {
        const o = turn.EDITS[e.name] || 1;
        orientation = turn.composeOrientation(orientation, o);
        if (box && turn.swapsSides(o)) box = { width: box.height, height: box.width };
      } else if (e.kind === "resize") {
        box = box ? { width: Math.min(box.width, e.width), height: Math.min(box.height, e.height) }
          : { width: e.width, height: e.height };
      }
    }
    return { orientation: orientation, box: box };
  }

  return {
    push(edit) {
      edits = edits.slice(0, done);
      edits.push(edit);
      done = edits.length;
    },
    undo() {
      if (done === 0) return false;
      done -= 1;
      return true;
    },
    redo() {
      if (done >= edits.length) return false;
      done += 1;
      return true;
    },
    canUndo() { return done > 0; },
    canRedo() { return done < edits.length; },
    // Forgets every edit (after a save, or a file read afresh).
    clear() {
      edits = [];
      done = 0;
    },
    net() { return net(done); },
    // The edits in force, oldest first.
    list() { return edits.slice(0, done); },
  };
}

// The size shown once `net` is applied to a picture shown w by h; `fit` is fitSize.
export function editedSize(w, h, net, swapsSides, fit) {
  const turned = swapsSides(net.orientation) ? { width: h, height: w } : { width: w, height: h };
  return net.box ? fit(turned.width, turned.height, net.box.width, net.box.height) : turned;
}
