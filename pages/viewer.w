<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelmora - Viewer</title>
<link rel="stylesheet" href="pelmora.css">
<link rel="stylesheet" href="viewer.css">
<!-- Every module of the page is fetched with its styles, not one import after another. -->
<link rel="modulepreload" href="viewer.js">
<link rel="modulepreload" href="panels.js">
<link rel="modulepreload" href="viewer-keys.js">
<link rel="modulepreload" href="shared.js">
<link rel="modulepreload" href="stage.js">
<link rel="modulepreload" href="viewer-tiles.js">
<link rel="modulepreload" href="pure.js">
<link rel="modulepreload" href="toolbar.js">
<link rel="modulepreload" href="formats.js">
</head>
<body class="viewer" data-state="loading">
<div class="tools">
  <button id="openFile" aria-label="Open an image (Ctrl+O)"><span class="icon i-open"></span><span class="label">Open…</span></button>
  <button id="browse" aria-label="Show the folder in Pelmora (B)"><span class="icon i-grid"></span><span class="label">Folder</span></button>
  <span class="group">
    <button id="previous" hidden aria-label="Previous (Left, Backspace)"><span class="icon i-previous"></span></button>
    <button id="next" hidden aria-label="Next (Right, Space)"><span class="icon i-next"></span></button>
  </span>
  <span id="position" class="count"></span>
  <span id="pages" class="count" hidden data-tip="Pages (PageUp, PageDown)"></span>
  <span id="name" class="spacer"></span>
  <span class="group">
    <button id="zoomOut" aria-label="Zoom out (−)"><span class="icon i-zoom-out"></span></button>
    <button id="fit" aria-label="Fit to the window (0)"><span class="icon i-zoom-fit"></span></button>
    <button id="actual" aria-label="Actual size (1)"><span class="icon i-zoom-original"></span></button>
    <button id="zoomIn" aria-label="Zoom in (+)"><span class="icon i-zoom-in"></span></button>
  </span>
  <button id="edit" aria-label="Edit (E)"><span class="icon i-edit"></span><span class="label">Edit</span></button>
  <button id="info" aria-label="Properties (I)"><span class="icon i-info"></span></button>
  <button id="text" aria-label="Text in the picture (T)"><span class="icon i-text"></span></button>
  <button id="copyText" hidden aria-label="Copy all text"><span class="icon i-copy"></span><span class="label">Copy all text</span></button>
  <button id="menu" data-keep aria-label="More actions (Shift+F10)"><span class="icon i-more"></span></button>
</div>
<div class="viewer-body">
  <!-- The sign that the picture is coming is on the stage from the page's first paint: a window
       shows as soon as its page painted, before a picture that takes long to read. -->
  <div class="stage" id="stage"><img id="image" alt="" draggable="false"><div id="ocr" hidden></div><div id="coming" class="alone at-once"><span class="spinner"></span><span class="what">Loading…</span></div></div>
  <aside id="properties" class="panel" hidden>
    <div class="panel-head"><b>Properties</b><button class="close" aria-label="Close (I)"><span class="icon i-close"></span></button></div>
    <table></table>
    <details><summary>All attributes</summary><table class="all"></table></details>
  </aside>
</div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script type="module" src="viewer-page.js"></script>
<script type="module" src="toolbar.js"></script>
</body>
</html>
