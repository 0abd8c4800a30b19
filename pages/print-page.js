// The print page's start.
import { startPrint } from "./print.js";

startPrint();
