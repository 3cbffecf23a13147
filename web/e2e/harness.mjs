// Serves the built page on 127.0.0.1 the way the shell does (a missing path
// serves the page; the page carries the content security policy) and drives
// Debian's Chromium through playwright-core. Screenshots go to
// test-results/screens/.
import { createServer } from "node:http";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = join(here, "..", "dist");
export const SCREENS = join(here, "..", "test-results", "screens");

// The policy the native side serves with the page; the page must run under it.
export const CSP = [
  "default-src 'self'",
  "img-src 'self' asset: data: blob:",
  "style-src 'self' 'unsafe-inline'",
  "connect-src ipc: http://ipc.localhost",
  "font-src 'self' data:",
  "script-src 'self'",
].join("; ");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export function serve() {
  return new Promise((resolve, reject) => {
    const server = createServer((req, res) => {
      const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
      let file = join(DIST, normalize(path === "/" ? "/index.html" : path));
      if (!file.startsWith(DIST) || !existsSync(file) || !extname(file)) file = join(DIST, "index.html");
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type === "text/html") headers["Content-Security-Policy"] = CSP;
      res.writeHead(200, headers);
      res.end(readFileSync(file));
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("chromium not found: install Debian's chromium package (scripts/install-deps.sh)");
  }
}

/** One browser and one server per test file; every page records its errors and outside requests. */
export async function start() {
  mkdirSync(SCREENS, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), "corvane-chromium-"));
  const { server, origin } = await serve();
  // A persistent context is how playwright takes a fresh --user-data-dir of our own.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    timeout: 30_000,
    viewport: { width: 760, height: 520 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });

  let current = null;
  async function open(query = "", { width = 760, height = 520, init, reducedMotion, holdTimers = false } = {}) {
    // One page at a time: an old page's timers and animations would slow the next.
    await current?.close();
    const page = (current = await browser.newPage());
    page.setDefaultTimeout(5_000);
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ reducedMotion: reducedMotion ?? "no-preference" });
    page.problems = [];
    page.on("pageerror", (e) => page.problems.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") page.problems.push(`console error: ${m.text()}`);
    });
    page.on("request", (r) => {
      const url = r.url();
      if (!url.startsWith(origin) && !url.startsWith("data:")) page.problems.push(`outside request: ${url}`);
    });
    if (init) await page.addInitScript(...(Array.isArray(init) ? init : [init]));
    // Held timers: no poll or toast timer runs unless a test moves the clock.
    if (holdTimers) await page.clock.install();
    await page.goto(`${origin}/index.html${query}`);
    if (holdTimers) await page.clock.pauseAt(Date.now() + 1000);
    return page;
  }

  async function stop() {
    await browser.close();
    await new Promise((r) => server.close(r));
    rmSync(profile, { recursive: true, force: true });
  }

  return { origin, open, stop };
}

/** A screenshot once entrance animations are over (endless and paused ones aside). */
export async function shot(page, name) {
  await page.waitForFunction(
    () =>
      document
        .getAnimations()
        .every((a) => a.playState !== "running" || a.effect.getComputedTiming().iterations === Infinity),
    null,
    { timeout: 3_000 },
  );
  await page.screenshot({ path: join(SCREENS, `${name}.png`) });
}

/** Dispatches a preview DOM event named like the native one. */
export async function emit(page, name, detail) {
  await page.evaluate(([n, d]) => window.dispatchEvent(new CustomEvent(n, { detail: d })), [name, detail]);
}

/** Freezes every running animation at the given time, for a screenshot that shows it. */
export async function freezeAnimations(page, ms) {
  await page.evaluate((t) => {
    for (const a of document.getAnimations()) {
      a.pause();
      a.currentTime = t;
    }
  }, ms);
}

/** Every test is bounded; so is every wait inside it (five seconds, set on each page). */
export const T = { timeout: 30_000 };

/** The text an element shows: rendered, without the separators that only assistive technology reads. */
export const shown = (locator) =>
  locator.evaluate((e) => {
    const separators = [...e.querySelectorAll(".name-separator")];
    separators.forEach((s) => (s.hidden = true));
    const seen = e.innerText;
    separators.forEach((s) => (s.hidden = false));
    return seen;
  });

export const text = (page, selector) => shown(page.locator(selector));

/** Starts the browser and server for the test file; `open` is ready once its tests run. */
export function browserForFile() {
  const it = {};
  before(async () => {
    Object.assign(it, await start());
  });
  after(async () => {
    await it.stop?.();
  });
  return { open: (...args) => it.open(...args) };
}

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/**
 * What axe-core finds serious or critical on the page as it stands, one line
 * a finding (rule, then the elements); empty when nothing is. Given `rules`,
 * what those rules alone find, whatever its weight. Injected
 * through the driver: the page's policy keeps every script of its own out.
 */
export async function accessibilityProblems(page, rules = null) {
  await page.evaluate(AXE);
  const options = rules ? { runOnly: { type: "rule", values: rules }, resultTypes: ["violations"] } : { resultTypes: ["violations"] };
  const violations = await page.evaluate(async (o) => (await window.axe.run(document, o)).violations, options);
  return violations
    .filter((v) => rules || v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} ${n.failureSummary?.split("\n")[1]?.trim() ?? ""}`));
}

/**
 * The contrast ratio (WCAG) of the first element matching `selector` against
 * what lies under it: its colour over the backgrounds of its ancestors,
 * each laid over the one below, an ancestor's opacity fading the whole.
 */
export function contrast(page, selector) {
  return page.evaluate((s) => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
    const el = document.querySelector(s);
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let under = [255, 255, 255];
    let behind = null;
    let opacity = 1;
    for (const e of chain) {
      const style = getComputedStyle(e);
      if (Number(style.opacity) < 1 && behind === null) behind = under;
      opacity *= Number(style.opacity);
      under = over(rgba(style.backgroundColor), under);
    }
    let ink = over(rgba(getComputedStyle(el).color), under);
    if (behind) [ink, under] = [over([...ink, opacity], behind), over([...under, opacity], behind)];
    const lum = (c) => {
      const [r, g, b] = c.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [hi, lo] = [lum(ink), lum(under)].sort((a, b) => b - a);
    return (hi + 0.05) / (lo + 0.05);
  }, selector);
}
