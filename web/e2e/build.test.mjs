// The build output the native side embeds: exactly one page, one script and
// one style sheet under fixed names, the page without inline script or style.
import { it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { DIST } from "./harness.mjs";

const files = (dir) =>
  readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]));

it("emits the page, its script and its style sheet and nothing else", () => {
  assert.deepEqual(files(DIST).map((f) => relative(DIST, f)).sort(), [
    "assets/index-COpf5-cf.css",
    "assets/index-Djaf8huO.js",
    "index.html",
  ]);
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  assert.match(html, /^<!doctype html>\s*<html lang="en">/i);
  assert.match(html, /<meta charset="UTF-8" \/>/);
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
  assert.match(html, /<meta name="theme-color" content="#080a12" \/>/);
  assert.match(html, /<meta name="description" content="Corvane — one workspace across every computer." \/>/);
  assert.match(html, /<title>Corvane<\/title>/);
  assert.match(html, /<script type="module" crossorigin src="\/assets\/index-Djaf8huO.js"><\/script>/);
  assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-COpf5-cf.css">/);
  assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  assert.equal((html.match(/<script/g) ?? []).length, 1, "no inline script");
  assert.doesNotMatch(html, /<style|style=/, "no inline style");
  assert.doesNotMatch(readFileSync(join(DIST, "assets/index-Djaf8huO.js"), "utf8"), /127\.0\.0\.1:1420|localhost:1420/);
});
