import { describe, expect, it } from "vitest";
import { FONT_STACK, fontFamily } from "../src/fonts";

describe("the page's font family", () => {
  it("keeps of the stack only what the machine has, and all of it where nobody says", () => {
    const cases: [readonly string[] | undefined, string][] = [
      [undefined, '"Inter", system-ui, sans-serif'],
      [["DejaVu Sans", "DejaVu Serif"], "sans-serif"],
      [["DejaVu Sans", "inter"], '"Inter", sans-serif'],
      [["system-ui", "DejaVu Sans"], "system-ui, sans-serif"],
      [[], "sans-serif"],
    ];
    for (const [installed, family] of cases) expect(fontFamily(FONT_STACK, installed), String(installed)).toBe(family);
  });

  it("quotes the names of fonts and none of the generic families", () => {
    expect(fontFamily(["Noto Sans UI", "system-ui", "monospace"], ["Noto Sans UI", "system-ui"])).toBe(
      '"Noto Sans UI", system-ui, monospace',
    );
  });
});
