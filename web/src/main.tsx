import { createRoot } from "react-dom/client";
import { installedFonts, windowName } from "./bridge";
import { FONT_STACK, fontFamily } from "./fonts";
import { startPreview } from "./preview";
import { firstView } from "./router";
import "./styles.css";

// WebKit keeps running a hidden page's CSS animations, and the endless ones
// (Nearby's scanning dot, a spinner) cost a share of a core all the while
// Corvane waits in the tray: the style sheet holds them while this is set.
const followVisibility = () =>
  document.documentElement.toggleAttribute("data-hidden", document.visibilityState === "hidden");
followVisibility();
document.addEventListener("visibilitychange", followVisibility);

document.documentElement.style.fontFamily = fontFamily(FONT_STACK, installedFonts());

startPreview(window.location.search);
void firstView(windowName()).then((view) => createRoot(document.getElementById("root")!).render(view));
