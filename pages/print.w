<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Print Image</title>
<link rel="stylesheet" href="pelmora.css">
<link rel="stylesheet" href="print.css">
<style id="pageStyle">@page { size: A4 portrait; margin: 10mm; }</style>
</head>
<body class="print" data-state="loading">
<div class="print-body">
  <div class="stage" id="stage"><img id="image" alt=""></div>
  <div class="settings">
    <label for="printer">Printer</label>
    <select id="printer"><option value="">(default printer)</option></select>
    <label for="paper">Paper</label>
    <select id="paper"></select>
    <label for="orientation">Orientation</label>
    <select id="orientation">
      <option value="0">Portrait</option>
      <option value="1">Landscape</option>
    </select>
    <button id="print" class="suggested" data-tip="Print on the chosen printer"><span class="icon i-print"></span>Print</button>
    <label for="pdfPath" class="pdf">Or save it as a PDF file</label>
    <input type="text" id="pdfPath" placeholder="PDF file path" spellcheck="false">
    <button id="pdf" data-tip="Save the page as a PDF file"><span class="icon i-save-as"></span>Save as PDF</button>
  </div>
</div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script type="module" src="print-page.js"></script>
<script type="module" src="toolbar.js"></script>
</body>
</html>
