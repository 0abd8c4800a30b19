// The viewer page's start: the stage, its panels and keys, then the file of the address.
import { setUpViewer } from "./viewer.js";
import { setUpPanels } from "./panels.js";
import { setUpKeys } from "./viewer-keys.js";

const viewer = setUpViewer();
setUpKeys(viewer, setUpPanels(viewer));
viewer.start();
window.Pelmora.viewerReady = true;
