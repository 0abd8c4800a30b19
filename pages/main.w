<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Pelmora</title>
<link rel="stylesheet" href="pelmora.css">
<link rel="stylesheet" href="browser.css">
</head>
<body data-state="starting" class="unshown">
<div class="tools">
  <button id="up" aria-label="The folder above (Backspace, Alt+Up)"><span class="icon i-up"></span></button>
  <input type="text" id="path" aria-label="Path of a folder or an image (Ctrl+L)" placeholder="Path of a folder or an image (~ and file:// too)" spellcheck="false">
  <button id="choose" aria-label="Choose a folder"><span class="icon i-folder"></span><span class="label">Folder…</span></button>
  <button id="open" aria-label="Open an image (Ctrl+O)"><span class="icon i-open"></span><span class="label">Open…</span></button>
  <button id="recent" aria-label="Recent folders and files"><span class="icon i-recent"></span><span class="label">Recent</span></button>
  <select id="sort" aria-label="Order">
    <option value="name">By name</option>
    <option value="date">By date</option>
  </select>
  <button id="convert" disabled aria-label="Convert the selected pictures (or all of the folder)"><span class="icon i-convert"></span><span class="label">Convert…</span></button>
</div>
<div id="grid" class="grid" tabindex="0"></div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script type="module" src="browser.js"></script>
<script type="module" src="toolbar.js"></script>
</body>
</html>
