// Renders the icons with Debian's Chromium, transparent around the artwork:
// from corvane.svg the application icons 32x32.png, 128x128.png and
// 128x128@2x.png (256 pixels), and the other sizes of the hicolor theme in
// hicolor/; from corvane-tray.svg the tray icon's sizes in hicolor/. Needs
// the front-end's packages (cd web && npm ci).
//   node icons/make-icons.mjs
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, "..", "web", "package.json"))("playwright-core");
// The theme's sizes that the three above do not already give (installed from them).
const themed = (source, context, name, sizes) =>
  sizes.map((size) => [source, `hicolor/${size}x${size}/${context}/${name}.png`, size]);
const outputs = [
  ["corvane.svg", "32x32.png", 32],
  ["corvane.svg", "128x128.png", 128],
  ["corvane.svg", "128x128@2x.png", 256],
  ...themed("corvane.svg", "apps", "corvane", [16, 22, 24, 48, 64, 512]),
  ...themed("corvane-tray.svg", "status", "corvane-tray", [16, 22, 24, 32, 48]),
];

const profile = mkdtempSync(join(tmpdir(), "corvane-icons-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim(),
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
try {
  const page = await browser.newPage();
  for (const [source, name, size] of outputs) {
    const svg = readFileSync(join(here, source), "utf8");
    mkdirSync(dirname(join(here, name)), { recursive: true });
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(
      `<html><body style="margin:0;background:transparent">${svg.replace("<svg ", `<svg style="display:block;width:${size}px;height:${size}px" `)}</body></html>`,
    );
    await page.screenshot({ path: join(here, name), omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
    console.log(`icons/${name}: ${size} x ${size}`);
  }
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
