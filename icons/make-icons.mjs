// Renders corvane.svg into the application icons with Debian's Chromium:
// 32x32.png, 128x128.png and 128x128@2x.png (256 pixels), transparent
// around the artwork. Needs the front-end's packages (cd web && npm ci).
//   node icons/make-icons.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, "..", "web", "package.json"))("playwright-core");
const svg = readFileSync(join(here, "corvane.svg"), "utf8");
const outputs = [
  ["32x32.png", 32],
  ["128x128.png", 128],
  ["128x128@2x.png", 256],
];

const profile = mkdtempSync(join(tmpdir(), "corvane-icons-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim(),
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
try {
  const page = await browser.newPage();
  for (const [name, size] of outputs) {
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
