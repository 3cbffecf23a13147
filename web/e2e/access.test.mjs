// The page by keyboard and for assistive technology, and the plainly wrong
// things a person sees: what axe-core finds serious, contrast, cut names, a
// toast over the last row, the computer's own chip in a narrow window.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { accessibilityProblems, browserForFile, contrast, shot, T, text } from "./harness.mjs";
import { calls, installShell, joinRequest, linuxSnapshot } from "./fixtures.mjs";

const h = browserForFile();
const shell = (snapshot, label = "main") => [installShell, { label, snapshot }];
const offline = () => {
  const s = linuxSnapshot();
  s.group.members[1] = { ...s.group.members[1], online: false, name: "Attic workstation with a very long name indeed" };
  s.runtime.peerConnectionPaths = {};
  return s;
};
const loners = (n) =>
  linuxSnapshot({
    group: null,
    nearbyDevices: Array.from({ length: n }, (_, i) => ({
      id: `pc-${i}`, name: `pc-${i}`, platform: "linux", online: true, lastSeenMs: 0, groupId: null, groupName: null, latencyMs: 2,
    })),
  });

describe("keyboard and assistive technology", () => {
  const views = [
    ["Nearby", "?empty=1", null, ".discovery-page"],
    ["the group page", "", null, ".group-page"],
    ["an offline member", "", shell(offline()), ".group-page"],
    ["Settings", "", shell(linuxSnapshot()), ".app-shell", (p) => p.getByRole("button", { name: "Settings" }).click()],
    ["Permissions", "", shell(linuxSnapshot()), ".app-shell", (p) => p.getByRole("button", { name: "Permissions" }).click()],
    ["the Linux gate", "?permissions=linux", null, ".permission-gate"],
    ["the Wayland gate", "?permissions=wayland", null, ".permission-gate"],
    ["the rename dialog", "", shell(linuxSnapshot()), ".app-shell", (p) => p.locator(".local-device").click()],
    ["a request's dialog", "", shell(linuxSnapshot({ pendingRequests: [joinRequest("r1", "Guest PC")] })), ".request-chip", (p) => p.locator(".request-chip").click()],
    ["the approval window", "?window=approval", null, ".approval-card"],
    ["the remote view", "?window=pip", null, ".pip-view"],
    ["the edge pulse", "?window=clipboard-pulse", null, ".clipboard-pulse"],
  ];
  for (const [name, query, init, ready, act] of views) {
    it(`finds nothing serious in ${name}`, T, async () => {
      const page = await h.open(query, init ? { init } : {});
      await page.locator(ready).first().waitFor();
      await act?.(page);
      assert.deepEqual(await accessibilityProblems(page), []);
    });
  }

  it("reaches the controls with Tab, runs them with Enter and Space, and shows where the focus is", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    await page.locator(".group-page").waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
    let steps = 0;
    while (!(await focused()).startsWith("Settings") && steps++ < 20) await page.keyboard.press("Tab");
    assert.ok(steps < 20, "Settings was never reached with Tab");
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(ring, "none", "the focus is not drawn");
    await page.keyboard.press("Enter");
    await page.locator(".settings-page").waitFor();
    const pause = page.getByRole("switch", { name: "Pause input sharing" });
    await pause.focus();
    await page.keyboard.press("Space");
    assert.deepEqual(await calls(page, "update_settings"), [["update_settings", { patch: { sharingPaused: true } }]]);
    // Escape puts a dialog away.
    await page.locator(".local-device").focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Rename this computer" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await dialog.count(), 0);
  });

  // Each dialog: how it opens (from `opener`, by keyboard), what takes the
  // focus, and how it closes; the page under it is never reached by Tab.
  const settings = (p) => p.getByRole("button", { name: "Settings" }).click();
  const dialogs = [
    { name: "a request's dialog", snapshot: { pendingRequests: [joinRequest("r1", "Guest PC")] },
      opener: (p) => p.locator(".request-chip"), dialog: (p) => p.getByRole("dialog", { name: "Guest PC" }), first: "the dialog" },
    { name: "the rename dialog", opener: (p) => p.locator(".local-device"),
      dialog: (p) => p.getByRole("dialog", { name: "Rename this computer" }), first: "INPUT" },
    { name: "the group's rename dialog", opener: (p) => p.locator(".group-title__edit"),
      dialog: (p) => p.getByRole("dialog", { name: "Rename group" }), first: "INPUT" },
    { name: "the removal's confirmation", go: settings, opener: (p) => p.getByRole("button", { name: "Remove from group" }),
      dialog: (p) => p.getByRole("alertdialog", { name: "Remove Attic?" }), first: "Cancel" },
    { name: "the leave confirmation", go: settings, opener: (p) => p.getByRole("button", { name: "Leave group" }),
      dialog: (p) => p.getByRole("alertdialog", { name: "Disconnect desk-linux from Quiet Harbour?" }), first: "Cancel" },
    // Opened by the core's snapshot while the focus is on the sidebar; closed by saving the name.
    { name: "the group-name dialog", opener: (p) => p.getByRole("button", { name: "Settings" }),
      open: (p) => p.evaluate(() => window.__emit("corvane://snapshot", { ...window.__snapshot, needsGroupName: true })),
      dialog: (p) => p.getByRole("dialog", { name: "Name this group" }), first: "INPUT", close: "Enter" },
  ];
  const focusedIn = (dialog) =>
    dialog.evaluate((d) => {
      const a = document.activeElement;
      const name = a === d ? "the dialog" : (a?.getAttribute("aria-label") || a?.textContent?.trim() || a?.tagName)?.slice(0, 60);
      return { inside: d.contains(a), name };
    });
  /** Tab (or Shift+Tab) twice round the dialog: the focus never leaves it and meets every control. */
  async function walk(page, dialog, key) {
    const controls = await dialog.evaluate(
      (d) => [...d.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')].filter((e) => !e.disabled).length,
    );
    const met = new Set();
    for (let i = 1; i <= 2 * controls + 1; i++) {
      await page.keyboard.press(key);
      const at = await focusedIn(dialog);
      assert.ok(at.inside && at.name !== "the dialog", `${key} number ${i} went to ${at.name}, out of the dialog`);
      met.add(at.name);
    }
    assert.equal(met.size, controls, `${key} met ${[...met].join(", ")}`);
  }
  for (const c of dialogs) {
    it(`holds the keyboard in ${c.name}: it takes the focus, Tab and Shift+Tab go round in it, and the focus goes back`, T, async () => {
      const page = await h.open("", { init: shell(linuxSnapshot(c.snapshot ?? {})) });
      await page.locator(".app-shell").waitFor();
      await c.go?.(page);
      const opener = c.opener(page);
      await opener.focus();
      if (c.open) await c.open(page);
      else await page.keyboard.press("Enter");
      const dialog = c.dialog(page);
      await dialog.waitFor();
      assert.deepEqual(await focusedIn(dialog), { inside: true, name: c.first }, "the focus on opening");
      await walk(page, dialog, "Tab");
      await walk(page, dialog, "Shift+Tab");
      if (c.first === "INPUT") await dialog.locator("input").focus();
      await page.keyboard.press(c.close ?? "Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await opener.evaluate((e) => e === document.activeElement), true, "the focus went back to what opened it");
    });
  }

  it("holds the keyboard in the approval window from its first paint", T, async () => {
    const page = await h.open("?window=approval", { init: shell(linuxSnapshot({ pendingRequests: [joinRequest("r1", "Guest PC")] }), "approval") });
    const dialog = page.getByRole("dialog", { name: "Guest PC" });
    await dialog.waitFor();
    assert.deepEqual(await focusedIn(dialog), { inside: true, name: "the dialog" }, "the focus on opening");
    await walk(page, dialog, "Tab");
    await walk(page, dialog, "Shift+Tab");
  });

  it("moves a computer on the layout with the arrow keys, saving each step", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    const me = page.getByRole("button", { name: "Move desk-linux" });
    await me.focus();
    await page.keyboard.press("ArrowRight"); // Attic's cell: no step
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowLeft");
    assert.deepEqual([await me.getAttribute("data-grid-x"), await me.getAttribute("data-grid-y")], ["1", "1"]);
    const saved = (await calls(page, "update_layout")).map(([, a]) => a.layout.map((n) => [n.deviceId.slice(0, 4), n.x, n.y]));
    assert.deepEqual(saved, [
      [["a1b2", 2, 1], ["0f1e", 3, 2]],
      [["a1b2", 1, 1], ["0f1e", 3, 2]],
    ]);
  });

  it("closes the approval window on Escape, answering nothing", T, async () => {
    const page = await h.open("?window=approval", { init: shell(linuxSnapshot({ pendingRequests: [joinRequest("r1", "Guest PC")] }), "approval") });
    await page.locator(".approval-card").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.__closed), 1);
    assert.deepEqual(await calls(page, "respond_to_join"), []);
  });
});

describe("names and rings", () => {
  /** What Chromium's own accessibility tree names every button. */
  async function buttonNames(page) {
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    await cdp.detach();
    return nodes.filter((n) => n.role?.value === "button" && !n.ignored).map((n) => n.name?.value ?? "");
  }
  const states = () => {
    const s = linuxSnapshot();
    const display = [{ id: "d1", name: "Main display", offsetX: 0, offsetY: 0, width: 1920, height: 1080, primary: true }];
    const add = (id, name, online, paused, x) => {
      s.group.members.push({ id, name, platform: "linux", publicKey: id.padEnd(43, "p"), online, paused, lastSeenMs: 0 });
      s.group.layout.push({ deviceId: id, x, y: 3, width: 1, height: 1, displays: display });
    };
    add("den", "Den", true, true, 1);
    add("lab", "Lab", false, false, 2);
    // This computer with a second display beside its main one.
    s.group.layout[0] = { ...s.group.layout[0], x: 1, width: 2, displays: [...display, { ...display[0], id: "d2", name: "Side display", offsetX: 1, primary: false }] };
    return s;
  };

  it("names the computer button and the layout's tiles in parts apart, as a screen reader reads them", T, async () => {
    const page = await h.open("", { init: shell(states()) });
    await page.locator(".layout-device").first().waitFor();
    const names = await buttonNames(page);
    for (const name of [
      "Rename desk-linux, Linux",
      "Move desk-linux, This computer, Side display, Sharing",
      "Move Attic, Linux · LAN, Sharing",
      "Move Den, Paused",
      "Move Lab, Offline",
    ])
      assert.ok(names.includes(name), `no button named "${name}" among:\n${names.join("\n")}`);
  });

  it("rings a focused tile in every state, at a contrast that shows", T, async () => {
    const page = await h.open("", { init: shell(states()) });
    const tiles = page.locator(".layout-device");
    await tiles.first().waitFor();
    await page.keyboard.press("Tab"); // the keyboard is in use: focus is drawn
    for (const name of ["desk-linux", "Attic", "Den", "Lab"]) {
      const tile = page.getByRole("button", { name: `Move ${name},` });
      await tile.focus();
      const ring = await tile.evaluate((t) => {
        const screen = getComputedStyle(t.querySelector(".monitor-tile__screen"));
        const canvas = getComputedStyle(t.closest(".layout-canvas")).backgroundColor;
        const rgb = (c) => c.match(/[\d.]+/g).map(Number);
        const [r, g, b, a = 1] = rgb(screen.outlineColor);
        const under = rgb(canvas);
        const lum = (c) => {
          const [R, G, B] = c.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
          return 0.2126 * R + 0.7152 * G + 0.0722 * B;
        };
        const ink = [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
        const [hi, lo] = [lum(ink), lum(under)].sort((x, y) => y - x);
        return { style: screen.outlineStyle, width: parseFloat(screen.outlineWidth), contrast: (hi + 0.05) / (lo + 0.05) };
      });
      assert.equal(ring.style, "solid", `${name}: no ring of its own`);
      assert.ok(ring.width >= 2 && ring.contrast >= 3, `${name}: ${JSON.stringify(ring)}`);
    }
    await shot(page, "33-focused-tile");
  });

  it("keeps the remote view's waiting text inside a landmark", T, async () => {
    const page = await h.open("?window=pip");
    await page.locator(".pip-view__waiting").waitFor();
    assert.deepEqual(await accessibilityProblems(page, ["region"]), []);
  });
});

describe("what a person sees", () => {
  it("reads the badge and an offline tile's line at WCAG AA contrast", T, async () => {
    const page = await h.open("", { init: shell(offline()) });
    await page.locator(".sidebar__badge").waitFor();
    assert.ok((await contrast(page, ".sidebar__badge")) >= 4.5, `badge ${await contrast(page, ".sidebar__badge")}`);
    const line = ".layout-device.is-offline .monitor-tile__device small";
    assert.equal(await text(page, line), "Offline");
    assert.ok((await contrast(page, line)) >= 4.5, `"Offline" ${await contrast(page, line)}`);
  });

  it("cuts a long name on a tile with an ellipsis and shows it whole as a tooltip", T, async () => {
    const page = await h.open("", { init: shell(offline()) });
    const name = page.locator(".layout-device.is-offline .monitor-tile__name-row strong");
    await name.waitFor();
    const cut = await name.evaluate((e) => ({
      ellipsis: getComputedStyle(e).textOverflow,
      cut: e.scrollWidth > e.clientWidth,
      within: e.getBoundingClientRect().right <= e.closest(".monitor-tile__screen").getBoundingClientRect().right,
    }));
    assert.deepEqual(cut, { ellipsis: "ellipsis", cut: true, within: true });
    assert.equal(await name.getAttribute("title"), "Attic workstation with a very long name indeed");
    await shot(page, "30-offline-long-name");
  });

  it("keeps a toast off the last Nearby row's sign", T, async () => {
    const page = await h.open("", { init: shell(loners(11)) });
    const last = page.locator(".discovery-card").last();
    await last.waitFor();
    assert.equal(await text(page, ".sidebar__badge"), "11");
    await page.locator(".app-scroll").evaluate((e) => {
      e.style.scrollBehavior = "auto";
      e.scrollTop = e.scrollHeight;
    });
    await last.click();
    await page.locator(".toast").waitFor();
    const [sign, toast] = [await last.locator(".discovery-card__meta").boundingBox(), await page.locator(".toast").boundingBox()];
    assert.ok(sign.y + sign.height <= toast.y, `the toast (top ${toast.y}) covers the sign (bottom ${sign.y + sign.height})`);
    await shot(page, "31-toast-beside-last-row");
  });

  it("says in the gate and the top bar that a Wayland session cannot share input", T, async () => {
    const page = await h.open("?permissions=wayland");
    await page.locator(".permission-gate").waitFor();
    const needed =
      'Input sharing needs an X11 session: log out and choose "GNOME on Xorg" (or your desktop\'s X11 session) at the login screen';
    assert.equal(await text(page, ".permission-session"), `${needed}.`);
    const rows = page.locator(".permission-row");
    assert.deepEqual(await rows.locator(".permission-action > span").allInnerTexts(), Array(4).fill("Access needed"));
    assert.deepEqual(await rows.locator(".permission-copy small").allInnerTexts(), [
      needed, needed,
      "Corvane needs a network connection that is up, with an IPv4 address and multicast: connect to a local network",
      needed,
    ]);
    await shot(page, "32-permission-gate-wayland");
    // Were the page ever open while the session lacks X11, its top bar says so too.
    const s = linuxSnapshot();
    s.capabilities = s.capabilities.map((c) => (c.id === "inputCapture" ? { ...c, status: "permission-needed", detail: needed } : c));
    const open = await h.open("", { init: shell(s) });
    assert.equal(await text(open, ".permission-chip"), "X11 session needed");
  });
});
