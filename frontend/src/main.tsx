import { render } from "preact";
import { App } from "./App";
import { lang } from "./i18n";
import { startLive } from "./live";
import "./styles.css";

document.documentElement.lang = lang.value;
startLive();
render(<App />, document.getElementById("app")!);
