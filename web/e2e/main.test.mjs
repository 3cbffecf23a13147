// The main window in a real browser: every page and state, with a
// screenshot each, against the built page in preview mode or with a
// stand-in for the shell's bridge.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserForFile, emit, shot, shown, T, text } from "./harness.mjs";
import { calls, installShell, joinRequest, linuxSnapshot } from "./fixtures.mjs";

const h = browserForFile();
const shell = (snapshot, answers = {}) => [installShell, { label: "main", snapshot, answers }];
const clean = (page) => assert.deepEqual(page.problems, []);

describe("main window", () => {
  it("shows the opening placeholder until the first snapshot, which an event can bring", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot(), { get_snapshot: { hang: true } }) });
    await page.locator(".app-loading").waitFor();
    assert.equal(await text(page, ".app-loading strong"), "Opening Corvane");
    assert.equal(await page.locator(".app-loading .spin").count(), 1);
    await shot(page, "01-loading");
    await page.evaluate((s) => window.__emit("corvane://snapshot", s), linuxSnapshot());
    await page.locator(".group-page").waitFor();
    clean(page);
  });

  it("locks everything behind the permission gate with the Linux texts, and opens once all are granted", T, async () => {
    const page = await h.open("?permissions=linux");
    await page.locator(".permission-gate").waitFor();
    assert.equal(await page.locator(".sidebar, .topbar").count(), 0);
    assert.equal(await text(page, ".page-header__title"), "Set up system access");
    // What this desktop must offer: there is no dialog to approve anything in.
    assert.equal(
      await text(page, ".page-header p"),
      "Corvane needs an X11 session whose X server offers XTEST and XInput 2, and a network.",
    );
    assert.equal(await page.locator(".permission-session").count(), 0, "an X11 session");
    assert.match(await text(page, ".permissions-progress"), /0 of 4 required permissions ready\s+Linux · STUDIO-MAIN/);
    const rows = page.locator(".permission-row");
    assert.deepEqual(await rows.locator("strong").allInnerTexts(), ["Input control", "Input capture", "Local network", "Screen recording"]);
    assert.deepEqual(await rows.locator(".permission-number").allInnerTexts(), ["1", "2", "3", "4"]);
    assert.equal(
      await rows.first().locator("small").innerText(),
      "Corvane needs the X server's XTEST extension to control this computer",
    );
    // Each row's button reads the checks again: that is all it can do here.
    assert.deepEqual(await rows.locator(".permission-action button").allInnerTexts(), Array(4).fill("Check again"));
    assert.equal(
      await text(page, ".permission-footer p"),
      "Nothing here opens a desktop dialog: once this desktop offers what a row asks for, check again.",
    );
    assert.equal(await page.locator(".permission-footer .button--primary").count(), 0, "nothing to set up from here");
    await shot(page, "02-permission-gate-linux");
    for (let i = 0; i < 3; i++) await rows.locator(".permission-action button").first().click();
    assert.match(await text(page, ".permissions-progress"), /3 of 4/);
    await rows.locator(".permission-action button").first().click();
    await page.locator(".group-page").waitFor();
    clean(page);
  });

  it("names the macOS permissions and their order", T, async () => {
    const page = await h.open("?permissions=macos");
    await page.locator(".permission-row").first().waitFor();
    assert.deepEqual(await page.locator(".permission-row strong").allInnerTexts(), [
      "Accessibility", "Input Monitoring", "Local Network", "Screen Recording",
    ]);
    assert.equal(await text(page, ".permission-footer .button--primary"), "Set up Accessibility");
    assert.equal(await page.locator(".permission-copy small").count(), 0);
  });

  it("shows the Nearby page with groups before computers, and sends a join", T, async () => {
    const page = await h.open("?empty=1");
    await page.locator(".discovery-page").waitFor();
    const cards = page.locator(".discovery-card");
    assert.deepEqual(await cards.locator("strong").allInnerTexts(), [
      "Quiet Orbit", "Design Lab", "MEETING-ROOM", "Maya's MacBook Air", "workshop-linux",
    ]);
    assert.equal(await cards.nth(1).locator("small").innerText(), "2 online · Design iMac, Render PC +1");
    assert.equal(await cards.nth(2).locator("small").innerText(), "Windows · 3 ms · Ready");
    assert.equal(await text(page, ".sidebar__badge"), "5", "one for each row");
    assert.equal(await text(page, ".scan-status"), "Scanning");
    await shot(page, "03-nearby-groups");
    await cards.nth(1).click();
    assert.equal(await text(page, ".toast"), "Request sent to Design Lab");
    assert.equal(await page.locator(".toast.toast--success").count(), 1);
    clean(page);
  });

  it("marks the card being joined busy and sends the group's representative", T, async () => {
    const snapshot = linuxSnapshot({
      group: null,
      nearbyGroups: [{ id: "g1", name: "Bravo Group", representativeId: "rep", onlineMembers: 2, totalMembers: 2, memberNames: ["bravo", "Alpha"] }],
      nearbyDevices: [
        { id: "rep", name: "bravo", platform: "linux", online: true, groupId: "g1", groupName: "Bravo Group", latencyMs: null },
        { id: "solo", name: "Solo", platform: "haiku", online: true, groupId: null, latencyMs: null },
      ],
    });
    const page = await h.open("", { init: shell(snapshot) });
    await page.locator(".discovery-card").first().waitFor();
    assert.equal(await page.locator(".discovery-card").count(), 2);
    assert.equal(await page.locator(".discovery-card").nth(1).locator("small").innerText(), "Computer · Ready");
    await page.evaluate(() => (window.__answers.request_join = { hang: true }));
    await page.locator(".discovery-card--group").click();
    assert.equal(await page.locator(".discovery-card--group").isDisabled(), true);
    assert.equal(await page.locator(".discovery-card--group .spin").count(), 1);
    assert.equal(await page.locator(".discovery-card").nth(1).isDisabled(), false);
    assert.deepEqual(await calls(page, "request_join"), [["request_join", { peerId: "rep", groupId: "g1" }]]);
  });

  it("shows the listening state without anything nearby", T, async () => {
    const page = await h.open("?empty=1");
    await page.locator(".discovery-page").waitFor();
    await emit(page, "corvane://snapshot", linuxSnapshot({ group: null }));
    await page.locator(".empty-discovery").waitFor();
    assert.equal(await text(page, ".empty-discovery h3"), "Listening for Corvane");
    assert.equal(await page.locator(".empty-discovery__rings span").count(), 3);
    assert.equal(await page.locator(".sidebar__badge").count(), 0);
    await shot(page, "04-nearby-empty");
  });

  it("shows the group page with its layout", T, async () => {
    const page = await h.open("");
    await page.locator(".group-page").waitFor();
    assert.equal(await text(page, ".page-header__title"), "Quiet Orbit");
    assert.equal(await text(page, ".page-header p"), "2 sharing · 1 paused");
    const studio = page.getByRole("button", { name: "Move STUDIO-MAIN" });
    assert.equal(await studio.getAttribute("class"), "layout-device is-local is-online");
    assert.equal(await studio.locator(".monitor-tile").count(), 2);
    assert.equal(await studio.locator(".monitor-tile:not(.is-primary)").getAttribute("title"), "Studio display · 2560 × 1440");
    assert.equal(await page.getByRole("button", { name: "Move workshop-linux" }).locator(".monitor-tile__device small").innerText(), "Paused");
    assert.equal(await page.getByRole("button", { name: "Move workshop-linux" }).getAttribute("data-status"), "paused");
    assert.equal(await shown(page.getByRole("button", { name: "Move Maya's MacBook Air" }).locator("small")), "macOS · LAN");
    await shot(page, "05-group");
    clean(page);
  });

  it("reads the separators of names in one font, whatever the name's weight", T, async () => {
    // Each font (size, weight, style) a fresh page's first frame draws is
    // looked up anew, about 2 ms each; text drawn at no size needs but one.
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    await page.locator(".group-page .monitor-tile").first().waitFor();
    const fonts = await page.evaluate(() => {
      const all = [...document.querySelectorAll(".name-separator")].map((e) => getComputedStyle(e));
      return [...new Set(all.map((c) => `${c.fontSize} ${c.fontWeight} ${c.fontStyle}`))];
    });
    assert.deepEqual(fonts, ["0px 400 normal"]);
  });

  it("drags a computer on the grid, stops at occupied cells, and saves the whole layout", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    const me = page.getByRole("button", { name: "Move desk-linux" });
    await me.waitFor();
    const canvas = await page.locator(".layout-canvas").boundingBox();
    const cell = canvas.width / 5;
    const box = await me.boundingBox();
    const [cx, cy] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + cell, cy, { steps: 4 }); // Attic sits there
    assert.equal(await me.getAttribute("data-grid-x"), "2");
    await page.mouse.move(cx - cell * 1.4, cy - (canvas.height / 5) * 0.6, { steps: 4 });
    assert.equal(await me.getAttribute("class"), "layout-device is-local is-online is-dragging");
    await shot(page, "06-layout-drag");
    await page.mouse.up();
    assert.deepEqual([await me.getAttribute("data-grid-x"), await me.getAttribute("data-grid-y")], ["1", "1"]);
    const [[, args]] = await calls(page, "update_layout");
    assert.deepEqual(args.layout.map((n) => [n.deviceId.slice(0, 4), n.x, n.y]), [["a1b2", 1, 1], ["0f1e", 3, 2]]);
    clean(page);
  });

  it("puts a refused layout back and reads a fresh snapshot at once", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()), holdTimers: true });
    const attic = page.getByRole("button", { name: "Move Attic" });
    await attic.waitFor();
    await page.evaluate(() => {
      window.__answers.update_layout = { error: "Computer displays cannot overlap" };
      // What the core holds by now: Attic was renamed meanwhile.
      window.__snapshot.group.members[1].name = "Attic (renamed)";
    });
    const box = await attic.boundingBox();
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 10 + box.width, box.y + 10, { steps: 3 });
    await page.mouse.up();
    await page.locator(".toast--error").waitFor();
    assert.equal(await text(page, ".toast"), "Computer displays cannot overlap");
    await page.getByRole("button", { name: "Move Attic (renamed)" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Move Attic (renamed)" }).getAttribute("data-grid-x"), "3");
    // The poll is held still, and a focus refresh would come after recheck_permissions.
    const names = (await calls(page)).map(([c]) => c);
    const failed = names.lastIndexOf("update_layout");
    assert.equal(names[failed + 1], "get_snapshot", names.join(" "));
  });

  it("asks the core every few seconds only while shown, and at once when shown again", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()), holdTimers: true });
    await page.locator(".group-page").waitFor();
    const asked = async () => (await calls(page, "get_snapshot")).length;
    const show = (state) =>
      page.evaluate((v) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => v });
        document.dispatchEvent(new Event("visibilitychange"));
      }, state);
    const first = await asked();
    await page.clock.runFor(3600);
    assert.equal(await asked(), first + 1, "no poll while shown");
    await show("hidden");
    await page.clock.runFor(60_000);
    assert.equal(await asked(), first + 1, "the hidden page polled");
    await show("visible");
    await page.waitForFunction((n) => window.__calls.filter(([c]) => c === "get_snapshot").length === n, first + 2);
    await page.clock.runFor(3600);
    assert.equal(await asked(), first + 3, "no poll once shown again");
    clean(page);
  });

  it("shows Settings and sends each change as one patch, shown at once and put back on failure", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".settings-page").waitFor();
    assert.deepEqual(await page.locator(".settings-card__heading").allInnerTexts(), [
      "Sharing", "Internet fallback\nOff", "Computers in this group", "App",
    ]);
    assert.equal(await page.getByLabel("Preview quality").isDisabled(), true);
    assert.equal(await page.getByRole("switch", { name: "Allow preview over the Internet" }).isDisabled(), true);
    assert.equal(await text(page, ".member-row small"), "Linux · LAN");
    assert.equal(await text(page, ".danger-zone small"), "Disconnect this computer from Quiet Harbour.");
    await shot(page, "07-settings");

    await page.locator(".setting-row", { hasText: "Full-screen remote preview" }).locator("strong").click();
    assert.equal(await page.getByLabel("Preview quality").isDisabled(), false);
    await page.getByLabel("Preview quality").selectOption("sharp");
    await page.getByRole("switch", { name: "Use Internet fallback" }).click();
    assert.equal(await page.getByRole("switch", { name: "Allow preview over the Internet" }).isDisabled(), false);
    await page.getByRole("switch", { name: "Allow preview over the Internet" }).click();
    await page.getByRole("switch", { name: "Use Internet fallback" }).click();
    assert.deepEqual((await calls(page)).filter(([c]) => c.startsWith("update")), [
      ["update_settings", { patch: { remoteViewEnabled: true, autoFullscreenRemoteView: true } }],
      ["update_settings", { patch: { videoQuality: "sharp" } }],
      ["update_group_settings", { patch: { internetFallbackEnabled: true } }],
      ["update_group_settings", { patch: { internetVideoEnabled: true } }],
      ["update_group_settings", { patch: { internetFallbackEnabled: false, internetVideoEnabled: false } }],
    ]);
    assert.equal(await page.getByRole("switch", { name: "Allow preview over the Internet" }).getAttribute("aria-checked"), "false");

    await page.evaluate(() => (window.__answers.update_settings = { error: "Complete system permissions before using Corvane" }));
    const pause = page.getByRole("switch", { name: "Pause input sharing" });
    await pause.click();
    await page.locator(".toast--error").waitFor();
    assert.equal(await pause.getAttribute("aria-checked"), "false");
    assert.equal(await text(page, ".local-device small"), "Linux");
    clean(page);
  });

  it("shows the relay error sentence and the access reminder", T, async () => {
    const s = linuxSnapshot();
    s.group.internet.fallbackEnabled = true;
    s.runtime.relayStatus = "error";
    s.runtime.relayError = "relay sign-in was refused";
    s.capabilities[1].status = "permission-needed";
    const page = await h.open("", { init: shell(s) });
    await page.getByRole("button", { name: "Settings" }).click();
    assert.equal(
      await page.locator(".setting-row", { hasText: "Use Internet fallback" }).locator("small").innerText(),
      "relay sign-in was refused. Applies to every computer in Quiet Harbour.",
    );
    assert.equal(await text(page, ".relay-status"), "Unavailable");
    assert.equal(await text(page, ".permission-chip"), "System access");
    assert.equal(
      await text(page, ".access-needed small"),
      "Corvane needs an X11 session whose X server offers the XTEST and XInput 2 extensions.",
    );
    await page.locator(".access-needed").getByRole("button", { name: "Check again" }).click();
    assert.deepEqual(await calls(page, "request_capability"), [["request_capability", { capabilityId: "inputCapture" }]]);
  });

  it("shows the Permissions page as a page of the window", T, async () => {
    const s = linuxSnapshot();
    s.capabilities[0].status = "unavailable";
    s.runtime.lastError = "Linux input permission is required: join the input group";
    const page = await h.open("", { init: shell(s) });
    await page.getByRole("button", { name: "Permissions" }).click();
    await page.locator(".permissions-page").waitFor();
    assert.equal(await text(page, ".page-header__title"), "Permissions");
    assert.match(await text(page, ".permissions-progress"), /3 of 4 required permissions ready/);
    const network = page.locator(".permission-row", { hasText: "Local network" });
    assert.match(await network.innerText(), /Check the network connection, then try again\.[\s\S]*Not verified/);
    assert.equal(await text(page, ".permission-error"), "Linux input permission is required: join the input group");
    await shot(page, "08-permissions");
    await network.getByRole("button").click();
    assert.deepEqual(await calls(page, "request_capability"), [["request_capability", { capabilityId: "network" }]]);
  });

  it("renames this computer and the group through their dialogs", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    await page.getByRole("button", { name: "Rename desk-linux" }).click();
    const dialog = page.getByRole("dialog", { name: "Rename this computer" });
    const save = dialog.getByRole("button", { name: "Save" });
    assert.equal(await save.isDisabled(), true);
    await dialog.locator("input").fill("x".repeat(60));
    assert.equal((await dialog.locator("input").inputValue()).length, 48);
    await dialog.locator("input").fill("  Den  ");
    await shot(page, "09-rename-dialog");
    await save.click();
    await page.locator(".toast").waitFor();
    assert.equal(await text(page, ".toast"), "This computer is now Den");
    assert.equal(await dialog.count(), 0);
    assert.equal(await text(page, ".local-device strong"), "Den");

    await page.getByRole("button", { name: "Rename Quiet Harbour" }).click();
    await page.evaluate(() => (window.__answers.rename_group = { error: "Group names must contain 1 to 48 characters" }));
    const group = page.getByRole("dialog", { name: "Rename group" });
    await group.locator("input").press("Enter"); // unchanged name: Enter still saves
    await page.locator(".toast--error").waitFor();
    assert.equal(await group.count(), 1);
    await page.keyboard.press("Escape");
    assert.equal(await group.count(), 0);
    assert.deepEqual(await calls(page, "rename_group"), [["rename_group", { name: "Quiet Harbour" }]]);
  });

  it("asks for a name for a newly formed group", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot({ needsGroupName: true })) });
    const dialog = page.getByRole("dialog", { name: "Name this group" });
    await dialog.waitFor();
    assert.equal(await dialog.locator("input").inputValue(), "Quiet Harbour");
    await page.keyboard.press("Escape");
    await dialog.locator("input").fill("Quiet Orbit");
    for (let i = 0; i < 12; i++) {
      await dialog.getByRole("button", { name: "Generate another name" }).click();
      const name = await dialog.locator("input").inputValue();
      assert.notEqual(name, "Quiet Orbit");
      await dialog.locator("input").fill("Quiet Orbit");
    }
    await dialog.locator("input").fill("   ");
    assert.equal(await dialog.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await dialog.locator("input").fill("  Blue Shortcut ");
    await shot(page, "10-group-name-dialog");
    await dialog.locator("input").press("Enter");
    await page.locator(".toast").waitFor();
    assert.equal(await text(page, ".toast"), "Welcome to Blue Shortcut");
    assert.equal(await dialog.count(), 0);
    assert.equal(await text(page, ".page-header__title"), "Blue Shortcut");
  });

  it("confirms a removal and drops the member", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Remove from group" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Remove Attic?" });
    assert.equal(
      await dialog.locator("p").innerText(),
      "Attic will be removed from every computer in Quiet Harbour. It can return only by asking to join again on your local network.",
    );
    await shot(page, "11-confirm-dialog");
    // Only the scroll area scrolls: sidebar and top bar stay in place.
    assert.deepEqual([(await page.locator(".topbar").boundingBox()).y, (await page.locator(".sidebar").boundingBox()).y], [0, 0]);
    await dialog.getByRole("button", { name: "Remove from group" }).click();
    await page.locator(".toast").waitFor();
    assert.equal(await text(page, ".toast"), "Attic was removed from Quiet Harbour");
    assert.equal(await page.locator(".member-row").count(), 0);
    assert.equal(await dialog.count(), 0);
  });

  it("leaves the group only after its own confirmation dialog, which names the action and focuses Cancel", T, async () => {
    const page = await h.open("", { init: shell(linuxSnapshot()) });
    await page.getByRole("button", { name: "Settings" }).click();
    const boxes = [];
    page.on("dialog", (d) => {
      boxes.push(d.message());
      void d.dismiss();
    });
    await page.getByRole("button", { name: "Leave group" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Disconnect desk-linux from Quiet Harbour?" });
    await dialog.waitFor();
    assert.equal(
      await dialog.locator("p").innerText(),
      "desk-linux will stop sharing with every computer in Quiet Harbour. It can return only by asking to join again on your local network.",
    );
    assert.deepEqual(await dialog.locator("footer button").allInnerTexts(), ["Cancel", "Leave group"]);
    await shot(page, "13-leave-dialog");
    // One Enter is Cancel's, not the group's end.
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await calls(page, "disconnect_group"), []);
    await page.getByRole("button", { name: "Leave group" }).click();
    await dialog.getByRole("button", { name: "Leave group" }).click();
    await page.locator(".toast").waitFor();
    assert.equal(await text(page, ".toast"), "Disconnected from the group");
    assert.equal(await page.locator(".discovery-page").count(), 1);
    assert.deepEqual(boxes, [], "no box of the browser's own");
    clean(page);
  });

  it("tells in a toast of a copy too large to share while the window is shown, once", T, async () => {
    const refused = "The copy was too large to share: 70.0 MB, the limit is 64.0 MB";
    const s = linuxSnapshot();
    s.runtime.lastError = "an older error";
    const page = await h.open("", { init: shell(s), holdTimers: true });
    await page.locator(".group-page").waitFor();
    assert.equal(await page.locator(".toast").count(), 0, "what the slot held before is not news");
    // Each snapshot renames the group too, so that its title shows it has been drawn.
    let sent = 0;
    const withError = async (error) => {
      const name = `Harbour ${++sent}`;
      await page.evaluate(([e, n]) => {
        window.__snapshot.runtime.lastError = e;
        window.__snapshot.group.name = n;
        window.__emit("corvane://snapshot", JSON.parse(JSON.stringify(window.__snapshot)));
      }, [error, name]);
      await page.locator(".page-header__title", { hasText: name }).waitFor();
    };
    await withError(refused);
    await page.locator(".toast--error").waitFor();
    assert.equal(await text(page, ".toast"), refused);
    await page.getByRole("button", { name: "Dismiss" }).click();
    await withError(refused);  // the same refusal, still in the slot
    assert.equal(await page.locator(".toast").count(), 0);
    await withError("Linux input permission is required: XTEST");
    assert.equal(await page.locator(".toast").count(), 0, "only a refused copy is told here");
    clean(page);
  });

  it("answers a request in the window and lets go of one that expired or was answered elsewhere", T, async () => {
    const s = linuxSnapshot({ pendingRequests: [joinRequest("r1", "Guest PC"), joinRequest("r2", "Lab", null), joinRequest("r3", "Den")] });
    const page = await h.open("", { init: shell(s) });
    assert.equal(await text(page, ".request-chip"), "3 requests");
    await page.locator(".request-chip").click();
    const dialog = page.getByRole("dialog", { name: "Guest PC" });
    assert.equal(await dialog.locator("p").innerText(), "Windows wants to join Quiet Harbour.");
    await shot(page, "12-approval-dialog");
    // A click beside it does not put it away; Escape does, as a desktop's dialogs do.
    await page.locator(".modal-backdrop").click({ position: { x: 5, y: 5 } });
    assert.equal(await dialog.count(), 1);
    await page.keyboard.press("Escape");
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await calls(page, "respond_to_join"), [], "put away unanswered");
    await page.locator(".request-chip").click();
    await dialog.getByRole("button", { name: "Approve" }).click();
    await page.locator(".toast").waitFor();
    assert.equal(await text(page, ".toast"), "Guest PC was approved");
    assert.deepEqual(await calls(page, "respond_to_join"), [["respond_to_join", { requestId: "r1", approved: true }]]);
    await page.getByRole("dialog").waitFor({ state: "detached" });

    // Answered in the approval window meanwhile: the next snapshot no longer holds it.
    await page.locator(".request-chip").click();
    const lab = page.getByRole("dialog", { name: "Lab" });
    assert.equal(await lab.locator("p").innerText(), "Windows wants to form a new group.");
    await page.evaluate(() => {
      window.__snapshot.pendingRequests = window.__snapshot.pendingRequests.filter((r) => r.id !== "r2");
      window.__emit("corvane://snapshot", window.__snapshot);
    });
    await page.getByRole("dialog").waitFor({ state: "detached" });

    // Any failure but expiry keeps the dialog for another try.
    await page.evaluate(() => (window.__answers.respond_to_join = { error: "This computer is already in a different group" }));
    await page.locator(".request-chip").click();
    const den = page.getByRole("dialog", { name: "Den" });
    await den.getByRole("button", { name: "Approve" }).click();
    await page.locator(".toast", { hasText: "different group" }).waitFor();
    assert.equal(await den.count(), 1);

    // Expired: the core refuses the answer, and the dialog lets go.
    await page.evaluate(() => (window.__answers.respond_to_join = { error: "This request has expired" }));
    await den.getByRole("button", { name: "Deny" }).click();
    await page.locator(".toast", { hasText: "This request has expired" }).waitFor();
    assert.equal(await page.locator(".toast--error").count(), 1);
    assert.equal(await den.count(), 0);
  });

  it("fits a narrow window", T, async () => {
    const page = await h.open("", { width: 600, height: 520 });
    await page.locator(".group-page").waitFor();
    const style = await page.evaluate(() => ({
      padding: getComputedStyle(document.querySelector(".page")).paddingLeft,
      line: getComputedStyle(document.querySelector(".local-device__copy small")).display,
      glyph: getComputedStyle(document.querySelector(".local-device .device-glyph")).display,
    }));
    assert.deepEqual(style, { padding: "14px", line: "none", glyph: "grid" });
    // The computer's own chip keeps its name, only its line goes.
    assert.equal(await text(page, ".local-device strong"), "STUDIO-MAIN");
    assert.ok((await page.locator(".local-device strong").boundingBox()).width > 20);
    await shot(page, "13-narrow-group");
    await page.getByRole("button", { name: "Permissions" }).click();
    await emit(page, "corvane://snapshot", { ...linuxSnapshot(), capabilities: linuxSnapshot().capabilities.map((c) => ({ ...c, status: "permission-needed" })) });
    const row = page.locator(".permission-row").first();
    const [copy, action] = [await row.locator(".permission-copy").boundingBox(), await row.locator(".permission-action").boundingBox()];
    assert.ok(action.y >= copy.y + copy.height - 1, "the action block moves below the text");
    await shot(page, "14-narrow-permissions");
  });

  it("stands still with reduced motion", T, async () => {
    const page = await h.open("?empty=1", { reducedMotion: "reduce" });
    await page.locator(".discovery-page").waitFor();
    const durations = await page.evaluate(() =>
      [".scan-status b", ".spin, .empty-discovery__rings span, .sidebar__item"].map((s) => getComputedStyle(document.querySelector(s)).animationDuration + "/" + getComputedStyle(document.querySelector(s)).animationIterationCount),
    );
    assert.deepEqual(durations, ["1e-05s/1", "1e-05s/1"]);
    await page.locator(".discovery-card").first().click();
    // The toast is in place at once: its entrance has finished within a few frames.
    await page.waitForFunction(
      () => document.querySelector(".toast").getAnimations().every((a) => a.playState === "finished"),
      null,
      { timeout: 500 },
    );
    await shot(page, "15-reduced-motion");
  });
});
