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
<link rel="modulepreload" href="pure.js">
</head>
<body data-state="loading">
<div class="tools">
  <button id="openFile" title="Open an image (Ctrl+O)">Open…</button>
  <button id="browse" title="Show the folder in Pelmora (B)">Folder</button>
  <button id="previous" hidden title="Previous (Left, Backspace)">Previous</button>
  <button id="next" hidden title="Next (Right, Space)">Next</button>
  <span id="position"></span>
  <button id="fit" title="Fit (0)">Fit</button>
  <button id="actual" title="Actual size (1)">1:1</button>
  <button id="zoomOut" title="Zoom out (-)">−</button>
  <button id="zoomIn" title="Zoom in (+)">+</button>
  <button id="edit" title="Edit (E)">Edit</button>
  <button id="info" title="Properties (I)">Properties</button>
  <button id="text" title="Text in the picture (T)">Text</button>
  <button id="copyText" hidden>Copy all text</button>
  <button id="menu" title="More (right-click on the picture)">…</button>
  <span id="name"></span>
  <span id="pages" hidden></span>
</div>
<div class="viewer-body">
  <div class="stage" id="stage"><img id="image" alt="" draggable="false"><div id="ocr" hidden></div></div>
  <aside id="properties" class="panel" hidden>
    <div class="panel-head"><b>Properties</b><button class="close" title="Close (I)">×</button></div>
    <table></table>
    <details><summary>All attributes</summary><table class="all"></table></details>
  </aside>
</div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script type="module">
  import { setUpViewer } from "./viewer.js";
  import { setUpPanels } from "./panels.js";
  import { setUpKeys } from "./viewer-keys.js";
  const viewer = setUpViewer();
  setUpKeys(viewer, setUpPanels(viewer));
  viewer.start();
  window.Pelmora.viewerReady = true;
</script>
</body>
</html>
