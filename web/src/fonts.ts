// The page's font family: Inter, else the desktop's own interface font. The
// names of other systems' fonts (ui-sans-serif, -apple-system,
// BlinkMacSystemFont, Segoe UI) find nothing here.
//
// The web engine looks each family of the stack up for every size, weight
// and style the page draws until one is found, and a miss costs as much as a
// find: with neither Inter nor a desktop font installed, two misses of about
// a millisecond each for every one of them, most of a fresh page's first
// frame. Inside the shell, which says what is installed, the stack keeps
// only what can be found, and draws the same.
export const FONT_STACK = ["Inter", "system-ui", "sans-serif"] as const;

// Always found (the engine's own settings name them), and never quoted.
const GENERIC = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy"]);

/** The stack as a CSS font-family, less the families not among `installed` (when known). */
export function fontFamily(stack: readonly string[], installed?: readonly string[]): string {
  const here = installed && new Set(installed.map((name) => name.toLowerCase()));
  return stack
    .filter((name) => GENERIC.has(name) || !here || here.has(name.toLowerCase()))
    .map((name) => (GENERIC.has(name) || name === "system-ui" ? name : JSON.stringify(name)))
    .join(", ");
}
