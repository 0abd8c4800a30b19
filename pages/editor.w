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
<link rel="modulepreload" href="toolbar.js">
<link rel="modulepreload" href="shared.js">
<link rel="modulepreload" href="pure.js">
</head>
<body data-state="loading">
<div class="tools">
  <span class="group">
    <button id="rotateLeft" aria-label="Rotate left"><span class="icon i-rotate-left"></span></button>
    <button id="rotateRight" aria-label="Rotate right"><span class="icon i-rotate-right"></span></button>
  </span>
  <span class="group">
    <button id="flipHorizontal" aria-label="Flip left to right"><span class="icon i-flip-horizontal"></span></button>
    <button id="flipVertical" aria-label="Flip top to bottom"><span class="icon i-flip-vertical"></span></button>
  </span>
  <button id="resize" aria-label="Resize…"><span class="icon i-resize"></span><span class="label">Resize…</span></button>
  <span class="group">
    <button id="undo" aria-label="Undo (Ctrl+Z)" disabled><span class="icon i-undo"></span></button>
    <button id="redo" aria-label="Redo (Ctrl+Y, Ctrl+Shift+Z)" disabled><span class="icon i-redo"></span></button>
  </span>
  <span class="spacer"></span>
  <button id="cancel" aria-label="Stop saving" hidden><span class="icon i-cancel"></span><span class="label">Cancel</span></button>
  <button id="save" aria-label="Save (Ctrl+S)" disabled><span class="icon i-save"></span><span class="label">Save</span></button>
  <button id="saveAs" aria-label="Save as (Ctrl+Shift+S)"><span class="icon i-save-as"></span><span class="label">Save as…</span></button>
  <button id="open" aria-label="Open an image (Ctrl+O)"><span class="icon i-open"></span><span class="label">Open…</span></button>
  <button id="folder" aria-label="Show the folder in Pelmora (B)"><span class="icon i-grid"></span><span class="label">Folder</span></button>
</div>
<div class="stage" id="stage"><img id="image" alt=""></div>
<!-- Said from the page's first paint: a window shows as soon as its page painted, before a picture
     that takes long to read. -->
<p id="status">Loading…</p>
<dialog id="resizeDialog">
  <form method="dialog">
    <p>Fit the picture within</p>
    <label>Width <input type="number" id="resizeWidth" min="1" required></label>
    <label>Height <input type="number" id="resizeHeight" min="1" required></label> pixels
    <p><small>The picture keeps its proportions and is never made larger.</small></p>
    <div class="buttons"><button value="cancel" id="resizeCancel" formnovalidate>Cancel</button>
      <button value="ok" id="resizeOk" class="suggested">Resize</button></div>
  </form>
</dialog>
<dialog id="optionsDialog">
  <form method="dialog">
    <p id="optionsTitle"></p>
    <div id="optionsForm"></div>
    <div class="buttons"><button value="cancel" id="optionsCancel">Cancel</button>
      <button value="ok" id="optionsOk" class="suggested">Save</button></div>
  </form>
</dialog>
<script src="pelmora.js"></script>
<script type="module" src="editor-page.js"></script>
<script type="module" src="toolbar.js"></script>
</body>
</html>
