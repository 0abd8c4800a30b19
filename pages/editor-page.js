// The editor page's start.
import { startEditor } from "./editor.js";

startEditor();
