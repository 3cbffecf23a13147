import { createRoot } from "react-dom/client";
import { windowName } from "./bridge";
import { startPreview } from "./preview";
import { rootView } from "./router";
import "./styles.css";

startPreview(window.location.search);
createRoot(document.getElementById("root")!).render(rootView(windowName()));
