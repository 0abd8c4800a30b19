<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelmora - Editor</title>
<link rel="stylesheet" href="pelmora.css">
<!-- Every module of the page is fetched with its styles, not one import after another. -->
<link rel="modulepreload" href="editor.js">
<link rel="modulepreload" href="editor-save.js">
<link rel="modulepreload" href="edit-list.js">
<link rel="modulepreload" href="formats.js">
<style>
  dialog { border: 1px solid #888; border-radius: 6px; padding: 14px 18px; }
  dialog .buttons { margin-top: 12px; text-align: right; }
  dialog input[type=number] { width: 6em; }
  dialog .quality { vertical-align: middle; width: 14em; }
</style>
</head>
<body data-state="loading">
<div class="tools">
  <button id="rotateLeft">Rotate left</button>
  <button id="rotateRight">Rotate right</button>
  <button id="flipHorizontal">Flip ↔</button>
  <button id="flipVertical">Flip ↕</button>
  <button id="resize">Resize…</button>
  <button id="undo" title="Undo (Ctrl+Z)" disabled>Undo</button>
  <button id="redo" title="Redo (Ctrl+Y)" disabled>Redo</button>
  <button id="save" title="Save (Ctrl+S)" disabled>Save</button>
  <button id="saveAs" title="Save as (Ctrl+Shift+S)">Save as…</button>
  <button id="cancel" hidden>Cancel</button>
</div>
<div class="stage" id="stage"><img id="image" alt=""></div>
<p id="status"></p>
<dialog id="resizeDialog">
  <form method="dialog">
    <p>Fit the picture within</p>
    <label>Width <input type="number" id="resizeWidth" min="1" required></label>
    <label>Height <input type="number" id="resizeHeight" min="1" required></label> pixels
    <p><small>The picture keeps its proportions and is never made larger.</small></p>
    <div class="buttons"><button value="cancel" id="resizeCancel" formnovalidate>Cancel</button>
      <button value="ok" id="resizeOk">Resize</button></div>
  </form>
</dialog>
<dialog id="optionsDialog">
  <form method="dialog">
    <p id="optionsTitle"></p>
    <div id="optionsForm"></div>
    <div class="buttons"><button value="cancel" id="optionsCancel">Cancel</button>
      <button value="ok" id="optionsOk">Save</button></div>
  </form>
</dialog>
<script src="pelmora.js"></script>
<script type="module">
  import { startEditor } from "./editor.js";
  startEditor();
</script>
</body>
</html>
