<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Print Image</title>
<link rel="stylesheet" href="pelmora.css">
<style id="pageStyle">@page { size: A4 portrait; margin: 10mm; }</style>
</head>
<body data-state="loading">
<div class="tools">
  <select id="printer"><option value="">(default printer)</option></select>
  <select id="paper"></select>
  <select id="orientation">
    <option value="0">Portrait</option>
    <option value="1">Landscape</option>
  </select>
  <button id="print">Print</button>
  <input type="text" id="pdfPath" placeholder="PDF file path" spellcheck="false">
  <button id="pdf">Save as PDF</button>
</div>
<div class="stage" id="stage"><img id="image" alt=""></div>
<p id="status"></p>
<script src="pelmora.js"></script>
<script type="module">
  import { startPrint } from "./print.js";
  startPrint();
</script>
</body>
</html>
