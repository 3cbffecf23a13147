// The approval, remote-view and edge-pulse windows in a real browser, and
// text from other computers that carries markup.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserForFile, freezeAnimations, shot, T, text } from "./harness.mjs";
import { calls, installShell, joinRequest, linuxSnapshot } from "./fixtures.mjs";

const h = browserForFile();
const shell = (label, snapshot, answers = {}) => [installShell, { label, snapshot, answers }];
const classOf = (page, sel) => page.locator(sel).getAttribute("class");

/** A real JPEG made by the browser, as base64. */
const jpeg = (page, colour, label) =>
  page.evaluate(
    ([c, l]) => {
      const canvas = document.createElement("canvas");
      canvas.width = 440;
      canvas.height = 248;
      const g = canvas.getContext("2d");
      const grad = g.createLinearGradient(0, 0, 440, 248);
      grad.addColorStop(0, c);
      grad.addColorStop(1, "#101420");
      g.fillStyle = grad;
      g.fillRect(0, 0, 440, 248);
      g.fillStyle = "#fff";
      g.font = "bold 28px sans-serif";
      g.fillText(l, 120, 140);
      return canvas.toDataURL("image/jpeg", 0.85).split(",")[1];
    },
    [colour, label],
  );

describe("approval window", () => {
  it("shows the sample request outside the shell on a transparent page", T, async () => {
    const page = await h.open("?window=approval", { width: 390, height: 292 });
    const card = page.locator(".approval-card.approval-card--floating");
    await card.waitFor();
    assert.equal(await card.locator("h2").innerText(), "Maya's MacBook Air");
    assert.equal(await card.locator(".approval-card__top p").innerText(), "macOS wants to join Quiet Orbit.");
    assert.equal(await page.locator(".modal-backdrop").count(), 0);
    assert.equal(await card.locator(".brand.brand--compact").count(), 1);
    const bg = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundImage]);
    assert.deepEqual(bg, ["rgba(0, 0, 0, 0)", "none"]);
    await shot(page, "20-approval-window");
    assert.deepEqual(page.problems, []);
  });

  it("answers the first pending request and closes itself; a refused answer shows its text", T, async () => {
    const s = linuxSnapshot({ pendingRequests: [joinRequest("r7", "Guest PC", null), joinRequest("r8", "Other")] });
    const refusal = "The requested group is not available on this computer";
    const page = await h.open("?window=main", { width: 390, height: 292, init: shell("approval", s, { respond_to_join: { error: refusal } }) });
    const card = page.locator(".approval-card--floating");
    await card.waitFor();
    assert.equal(await card.locator(".approval-card__top p").innerText(), "Windows wants to form a new group.");
    await card.getByRole("button", { name: "Approve" }).click();
    await page.locator(".approval-card__notice").waitFor();
    assert.equal(await text(page, ".approval-card__notice"), refusal);
    assert.equal(await card.evaluate((c) => ((c.scrollLeft = 60), c.scrollLeft)), 0, "the card's content cannot be shifted");
    await shot(page, "20b-approval-window-refused");
    assert.equal(await page.evaluate(() => window.__closed), 0);
    // Still waiting: it can be answered again.
    await page.evaluate(() => delete window.__answers.respond_to_join);
    await card.getByRole("button", { name: "Deny" }).click();
    await page.waitForFunction(() => window.__closed === 1);
    assert.deepEqual((await calls(page, "respond_to_join")).map(([, a]) => a), [
      { requestId: "r7", approved: true },
      { requestId: "r7", approved: false },
    ]);
  });

  it("follows the view state: the next request, its expiry said with only Close left, and closes once none waits", T, async () => {
    const s = linuxSnapshot({ pendingRequests: [joinRequest("r7", "Guest PC", null), joinRequest("r8", "Other")] });
    const page = await h.open("", { width: 390, height: 292, init: shell("approval", s) });
    const card = page.locator(".approval-card--floating");
    await card.locator("h2", { hasText: "Guest PC" }).waitFor();
    const pending = (...requests) => page.evaluate((p) => window.__emit("corvane://snapshot", { ...window.__snapshot, pendingRequests: p }), requests);

    // Answered in the main window while another waits, one with little time left: that one is shown.
    await pending({ ...s.pendingRequests[1], expiresAt: new Date(Date.now() + 1_500).toISOString() });
    await card.locator("h2", { hasText: "Other" }).waitFor();
    // Its time runs out with no snapshot saying so.
    await page.locator(".approval-card__notice", { hasText: "This request has expired" }).waitFor({ timeout: 10_000 });
    assert.deepEqual(await card.locator("button").allInnerTexts(), ["Close"]);
    await shot(page, "20c-approval-window-expired");
    await card.getByRole("button", { name: "Close" }).click();
    assert.equal(await page.evaluate(() => window.__closed), 1);

    // A new request while it said so, then answered elsewhere with none left: the window closes.
    await pending(joinRequest("r9", "Third"));
    await card.getByRole("button", { name: "Approve" }).waitFor();
    assert.equal(await page.locator(".approval-card__notice").count(), 0);
    await pending();
    await page.waitForFunction(() => window.__closed === 2);
    assert.deepEqual(await calls(page, "respond_to_join"), []);
    assert.deepEqual(page.problems, []);
  });

  it("stays empty inside the shell without a pending request", T, async () => {
    const page = await h.open("", { width: 390, height: 292, init: shell("approval", linuxSnapshot()) });
    await page.waitForFunction(() => window.__calls.length > 0);
    await page.waitForTimeout(100);
    assert.equal(await page.locator(".approval-window").innerHTML(), "");
  });
});

describe("remote view", () => {
  const lease = (id, extra = {}) => ({
    id, viewerDeviceId: "me", targetDeviceId: "attic", targetName: "Attic", active: true, fullscreen: false, fps: 29.6, latencyMs: 31, ...extra,
  });
  const withLease = (l) => {
    const s = linuxSnapshot();
    s.runtime.videoLease = l;
    return s;
  };

  it("waits for the first frame, then shows frames, pointer, name and rates", T, async () => {
    const page = await h.open("", { width: 440, height: 278, init: shell("pip", withLease(lease("L1"))) });
    await page.locator(".pip-view__waiting").waitFor();
    assert.equal(await text(page, ".pip-view__waiting strong"), "Opening remote view");
    assert.equal(await text(page, ".pip-view__header strong"), "Attic");
    assert.match(await text(page, ".pip-view__footer"), /Fresh-frame mode\s*30 fps\s*31 ms/);
    await shot(page, "21-remote-view-waiting");

    await page.evaluate(() => window.__emit("corvane://cursor", { leaseId: "L1", x: 0.5, y: 0.5, visible: true }));
    assert.equal(await page.locator(".pip-cursor").count(), 0, "no pointer before the first frame");
    const f1 = await jpeg(page, "#2f6bd8", "Attic desktop");
    await page.evaluate((b) => window.__emit("corvane://video-frame", { leaseId: "L1", targetDeviceId: "attic", frameId: 3, capturedAtMs: 1, width: 440, height: 248, jpegBase64: b }), f1);
    await page.locator(".pip-view__frame.is-visible").waitFor();
    assert.equal(await page.locator(".pip-view__waiting").count(), 0);
    assert.equal(await page.locator(".pip-view__frame").first().getAttribute("alt"), "Live view of Attic");
    assert.equal(await page.locator(".pip-cursor").count(), 1);
    // The arrow's tip is on the pointer, and its shadows have room inside the
    // pointer's own box (drawn outside it, they stay behind when it moves).
    const boxes = await page.evaluate(() => {
      const r = (q) => document.querySelector(q).getBoundingClientRect();
      return { view: r(".pip-view"), box: r(".pip-cursor"), arrow: r(".pip-cursor path") };
    });
    assert.ok(Math.abs(boxes.arrow.left - (boxes.view.left + boxes.view.width / 2)) <= 1.5, `tip x ${JSON.stringify(boxes)}`);
    assert.ok(Math.abs(boxes.arrow.top - (boxes.view.top + boxes.view.height / 2)) <= 1.5, `tip y ${JSON.stringify(boxes)}`);
    for (const [inner, outer] of [[boxes.arrow.left, boxes.box.left], [boxes.box.right, boxes.arrow.right], [boxes.arrow.top, boxes.box.top], [boxes.box.bottom, boxes.arrow.bottom]]) {
      assert.ok(inner - outer >= 12, `room for the shadows ${JSON.stringify(boxes)}`);
    }
    assert.equal(await page.locator(".pip-cursor").evaluate((e) => getComputedStyle(e).filter), "none");
    await shot(page, "22-remote-view-frame");

    // An older frame and a frame of another lease change nothing.
    const f0 = await jpeg(page, "#d82f2f", "stale");
    const visibleSrc = () => page.locator(".pip-view__frame.is-visible").getAttribute("src");
    const first = await visibleSrc();
    await page.evaluate((b) => {
      window.__emit("corvane://video-frame", { leaseId: "L1", frameId: 2, jpegBase64: b });
      window.__emit("corvane://video-frame", { leaseId: "other", frameId: 9, jpegBase64: b });
    }, f0);
    await page.waitForTimeout(150);
    assert.equal(await visibleSrc(), first);

    const f2 = await jpeg(page, "#22a36b", "next");
    await page.evaluate((b) => window.__emit("corvane://video-frame", { leaseId: "L1", frameId: 4, jpegBase64: b }), f2);
    await page.waitForFunction((b) => document.querySelector(".pip-view__frame.is-visible").src.endsWith(b.slice(-40)), f2);
    assert.equal(await page.locator(".pip-view__frame.is-visible").count(), 1);

    for (const [y, top, bottom] of [[0.14, true, false], [0.15, false, false], [0.86, false, true]]) {
      await page.evaluate((yy) => window.__emit("corvane://cursor", { leaseId: "L1", x: 0.3, y: yy, visible: true }), y);
      const cls = await classOf(page, ".pip-view");
      assert.equal(cls.includes("hide-top-overlay"), top, `y ${y}`);
      assert.equal(cls.includes("hide-bottom-overlay"), bottom, `y ${y}`);
    }
    await page.evaluate(() => window.__emit("corvane://cursor", { leaseId: "L1", x: 0.3, y: 0.05, visible: false }));
    assert.equal(await classOf(page, ".pip-view"), "pip-view");
    assert.deepEqual(page.problems, []);
  });

  it("starts empty again when the lease changes, and reads full screen from the lease", T, async () => {
    const page = await h.open("", { width: 440, height: 278, init: shell("pip", withLease(lease("L1", { fps: 0, latencyMs: null, targetName: null }))) });
    await page.locator(".pip-view__waiting").waitFor();
    assert.equal(await text(page, ".pip-view__header strong"), "Remote computer");
    assert.equal(await page.locator(".pip-view__frame").first().getAttribute("alt"), "Live view of remote computer");
    assert.match(await text(page, ".pip-view__footer"), /^Fresh-frame mode\s*Live$/);
    assert.equal(await page.locator(".pip-view__footer i").count(), 1);
    const f = await jpeg(page, "#7352ec", "L1");
    await page.evaluate((b) => window.__emit("corvane://video-frame", { leaseId: "L1", frameId: 1, jpegBase64: b }), f);
    await page.locator(".pip-view__frame.is-visible").waitFor();
    await page.evaluate(() => {
      const s = window.__snapshot;
      s.runtime.videoLease = { ...s.runtime.videoLease, id: "L2", fullscreen: true, latencyMs: 0 };
      window.__emit("corvane://snapshot", s);
    });
    await page.locator(".pip-view__waiting").waitFor();
    assert.equal(await page.locator(".pip-view__frame.is-visible").count(), 0);
    assert.equal(await page.locator(".pip-view__frame[src]").count(), 0);
    assert.equal(await classOf(page, ".pip-view"), "pip-view is-fullscreen");
    assert.match(await text(page, ".pip-view__footer"), /0 ms/);
    await shot(page, "23-remote-view-fullscreen-waiting");
  });
});

describe("edge pulses", () => {
  it("starts with the sample clipboard pulse outside the shell, on a transparent page", T, async () => {
    const page = await h.open("?window=clipboard-pulse", { width: 900, height: 500 });
    await page.locator(".clipboard-pulse.clipboard-pulse--right").waitFor();
    assert.equal(await text(page, ".clipboard-pulse__notice"), "Clipboard from Maya's MacBook Air");
    assert.equal(await page.locator(".clipboard-pulse__notice .lucide-image").count(), 1);
    assert.equal(await classOf(page, "html"), "clipboard-pulse-window edge-pulse-ready");
    await freezeAnimations(page, 250);
    await shot(page, "24-clipboard-pulse-right");
    assert.deepEqual(page.problems, []);
  });

  it("draws each pulse for its own time, with bars by direction and signs by format", T, async () => {
    const page = await h.open("", { width: 900, height: 500, init: shell("clipboard-pulse", linuxSnapshot()) });
    await page.waitForFunction(() => document.documentElement.classList.contains("edge-pulse-ready"));
    assert.deepEqual(await calls(page, "edge_pulse_ready"), [["edge_pulse_ready", {}]]);
    assert.equal(await page.evaluate(() => window.__listening("corvane://clipboard-pulse") + window.__listening("corvane://connection-pulse")), 2);
    assert.equal(await page.locator(".clipboard-pulse, .connection-pulse").count(), 0);

    const clip = (direction, formats) =>
      page.evaluate(([d, f]) => window.__emit("corvane://clipboard-pulse", { originDeviceId: "attic", originName: "Attic", direction: d, formats: f }), [direction, formats]);
    for (const [formats, sign] of [[["text/plain"], "lucide-clipboard"], [["text/html", "text/plain"], "lucide-type"], [["image/png", "text/plain"], "lucide-image"]]) {
      await clip("top-left", formats);
      assert.equal(await page.locator(`.clipboard-pulse--top-left .clipboard-pulse__notice .${sign}`).count(), 1, formats.join());
    }
    await freezeAnimations(page, 200);
    await shot(page, "25-clipboard-pulse-corner");

    await page.evaluate(() => window.__emit("corvane://connection-pulse", { peerDeviceId: "attic", peerName: "Attic", direction: "bottom-right" }));
    const bars = page.locator(".connection-pulse.connection-pulse--bottom-right .connection-pulse__edge");
    assert.deepEqual(await bars.evaluateAll((els) => els.map((e) => e.className)), [
      "connection-pulse__edge connection-pulse__edge--bottom",
      "connection-pulse__edge connection-pulse__edge--right",
    ]);
    assert.equal(await page.locator(".connection-pulse").getAttribute("data-peer-name"), "Attic");
    assert.equal(await page.locator(".clipboard-pulse").count(), 0, "the newer pulse replaces the older");
    await freezeAnimations(page, 120);
    await shot(page, "26-connection-pulse");
    await page.locator(".connection-pulse").waitFor({ state: "detached", timeout: 2_000 });

    // Directions that are not one of the eight draw nothing.
    await page.evaluate(() => {
      window.__emit("corvane://connection-pulse", { peerDeviceId: "x", peerName: "x", direction: 'left x"><img src=x onerror=alert(1)>' });
      window.__emit("corvane://clipboard-pulse", { originDeviceId: "x", originName: "x", direction: "center", formats: [] });
    });
    assert.equal(await page.locator(".clipboard-pulse, .connection-pulse").count(), 0);
    await page.evaluate(() => window.__emit("corvane://connection-pulse", { peerDeviceId: "x", peerName: "x", direction: "left" }));
    assert.equal(await page.locator(".connection-pulse--left .connection-pulse__edge").count(), 1);
  });

  it("ends a pulse out of sight at once with reduced motion", T, async () => {
    const page = await h.open("?window=clipboard-pulse", { width: 900, height: 500, reducedMotion: "reduce" });
    await page.locator(".clipboard-pulse__edge").waitFor();
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector(".clipboard-pulse__edge")).opacity === "0" &&
        getComputedStyle(document.querySelector(".clipboard-pulse__notice")).opacity === "0",
      null,
      { timeout: 500 },
    );
  });
});

describe("text from other computers", () => {
  it("shows names with markup and script as text and runs nothing", T, async () => {
    const evil = [`<img src=x onerror="window.__pwned=1">`, `<script>window.__pwned=2</script>`, `"><b id=inj>bold</b>`];
    const s = linuxSnapshot({ pendingRequests: [joinRequest("r1", evil[0], evil[1])] });
    s.device.name = evil[2];
    s.group.name = evil[1];
    s.group.members[1].name = evil[0];
    s.runtime.peerConnectionPaths = {};
    const page = await h.open("", { init: shell("main", s, { rename_group: { error: evil[0] } }) });
    await page.locator(".group-page").waitFor();
    assert.equal(await text(page, ".page-header__title"), evil[1]);
    assert.equal(await text(page, ".local-device strong"), evil[2]);
    assert.equal(await text(page, ".layout-device:not(.is-local) strong"), evil[0]);
    await page.locator(".request-chip").click();
    assert.equal(await page.getByRole("dialog").locator("h2").innerText(), evil[0]);
    assert.equal(await page.getByRole("dialog").locator("p").innerText(), `Windows wants to join ${evil[1]}.`);
    await page.getByRole("button", { name: "Deny" }).click();
    await page.getByRole("button", { name: `Rename ${evil[1]}` }).click();
    await page.getByRole("dialog", { name: "Rename group" }).locator("input").press("Enter");
    await page.locator(".toast--error").waitFor();
    assert.equal(await text(page, ".toast"), evil[0]);
    await shot(page, "27-hostile-names");

    const nearby = { ...s, group: null, pendingRequests: [], nearbyDevices: [{ id: "n", name: evil[0], platform: evil[1], groupId: null, latencyMs: null }] };
    await page.evaluate((n) => window.__emit("corvane://snapshot", n), nearby);
    await page.locator(".discovery-card strong").waitFor();
    assert.equal(await text(page, ".discovery-card strong"), evil[0]);
    const injected = await page.evaluate(() => ({
      pwned: window.__pwned ?? null,
      imgs: [...document.querySelectorAll("img")].filter((i) => !i.classList.contains("brand__mark")).length,
      scripts: document.querySelectorAll("body script").length,
      bold: document.getElementById("inj") !== null,
    }));
    assert.deepEqual(injected, { pwned: null, imgs: 0, scripts: 0, bold: false });
    assert.deepEqual(page.problems, []);
  });
});
