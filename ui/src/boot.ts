import "$lib/theme.css";
import { start } from "./router";
import * as routeTable from "./routes";

// The interface is served at the root of the program's own scheme.
const base = "";

void start(routeTable, document.getElementById("app")!, { base });
