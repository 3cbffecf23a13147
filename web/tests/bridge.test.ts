import { afterEach, beforeEach, describe, expect, it } from "vitest";
import * as bridge from "../src/bridge";
import { startPreview } from "../src/preview";
import { firstView, rootView } from "../src/router";
import { AppFrame } from "../src/main/AppFrame";
import { ApprovalWindow } from "../src/windows/ApprovalWindow";
import { EdgePulse } from "../src/windows/EdgePulse";
import { RemoteView } from "../src/windows/RemoteView";

type Call = [string, Record<string, unknown>];

/** A stand-in for the bridge the shell injects. */
function fakeShell(label: string, answer: (cmd: string) => unknown = () => null) {
  const calls: Call[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  window.__CORVANE__ = {
    label,
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answer(cmd);
      if (a instanceof Error) throw a.message;
      return a;
    },
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  };
  return { calls, listeners };
}

beforeEach(() => {
  (globalThis as { window?: unknown }).window = new EventTarget();
  startPreview("");
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("command wrappers inside the shell", () => {
  it("send the argument object with undefined keys left out", async () => {
    const { calls } = fakeShell("main");
    await bridge.requestJoin("peer-1");
    await bridge.requestJoin("rep", "group-1");
    await bridge.respondToJoin("r1", false);
    await bridge.updateSettings({ sharingPaused: true, runAtStartup: undefined });
    await bridge.updateGroupSettings({ internetFallbackEnabled: false, internetVideoEnabled: undefined });
    await bridge.disconnectGroup();
    await bridge.requestCapability("network");
    await bridge.edgePulseReady();
    expect(calls).toEqual([
      ["request_join", { peerId: "peer-1" }],
      ["request_join", { peerId: "rep", groupId: "group-1" }],
      ["respond_to_join", { requestId: "r1", approved: false }],
      ["update_settings", { patch: { sharingPaused: true } }],
      ["update_group_settings", { patch: { internetFallbackEnabled: false } }],
      ["disconnect_group", {}],
      ["request_capability", { capabilityId: "network" }],
      ["edge_pulse_ready", {}],
    ]);
    expect(JSON.stringify(calls[0][1])).toBe('{"peerId":"peer-1"}');
  });

  it("fail with the native error text, which callers show verbatim", async () => {
    fakeShell("main", () => new Error("This computer is not connected to a group"));
    const failure = await bridge.renameGroup("x").catch((e) => e);
    expect(bridge.errorText(failure)).toBe("This computer is not connected to a group");
  });

  it("answer get_snapshot with the native snapshot, not the samples", async () => {
    const native = { permissionsReady: false, marker: 1 };
    fakeShell("main", (cmd) => (cmd === "get_snapshot" ? native : null));
    expect(await bridge.getSnapshot()).toBe(native);
  });

  it("subscribe through the shell and stop on unsubscribe", async () => {
    const { listeners } = fakeShell("main");
    const got: unknown[] = [];
    const off = await bridge.subscribe("cursor", (p) => got.push(p));
    listeners.get("corvane://cursor")!({ x: 1 });
    off();
    expect(got).toEqual([{ x: 1 }]);
    expect(listeners.has("corvane://cursor")).toBe(false);
  });
});

describe("preview mode outside the shell", () => {
  it("does nothing for changing commands and never fails", async () => {
    await expect(bridge.renameDevice("x")).resolves.toBeUndefined();
    await expect(bridge.updateLayout([])).resolves.toBeUndefined();
    await expect(bridge.recheckPermissions()).resolves.toBeUndefined();
    expect((await bridge.getSnapshot()).group?.name).toBe("Quiet Orbit");
  });

  it.each([
    { query: "", group: "Quiet Orbit", ready: true },
    { query: "?empty=1", group: undefined, ready: true },
    { query: "?empty=true", group: "Quiet Orbit", ready: true },
    { query: "?permissions=linux&empty=1", group: "Quiet Orbit", ready: false },
    { query: "?permissions=beos", group: "Quiet Orbit", ready: true },
  ])("picks the snapshot for '$query'", async ({ query, group, ready }) => {
    startPreview(query);
    const s = await bridge.getSnapshot();
    expect(s.group?.name).toBe(group);
    expect(s.permissionsReady).toBe(ready);
  });

  it("lists the no-group sample's groups before its computers", async () => {
    startPreview("?empty=1");
    const s = await bridge.getSnapshot();
    expect(s.nearbyGroups.map((g) => g.name)).toEqual(["Quiet Orbit", "Design Lab"]);
    expect(s.nearbyDevices.map((d) => d.id)).toEqual(["meeting-room", "macbook-air", "workshop-linux"]);
  });

  it.each([
    { platform: "macos", needed: ["network", "inputCapture", "inputInjection", "screenCapture"], detail: "Enable Corvane in System Settings → Privacy & Security." },
    { platform: "linux", needed: ["network", "inputCapture", "inputInjection", "screenCapture"], detail: "Corvane needs the X server's XTEST extension to control this computer" },
    { platform: "windows", needed: ["network"], detail: "Allow Corvane through Windows Firewall for local-network connections." },
  ])("builds the $platform permission preview and opens once all four are granted", async ({ platform, needed, detail }) => {
    startPreview(`?permissions=${platform}`);
    const s = await bridge.getSnapshot();
    expect(s.device.platform).toBe(platform);
    expect(s.capabilities.filter((c) => c.status !== "ready").map((c) => c.id).sort()).toEqual([...needed].sort());
    expect(new Set(s.capabilities.map((c) => c.detail))).toEqual(new Set([detail]));
    for (const [i, id] of needed.entries()) {
      expect((await bridge.getSnapshot()).permissionsReady).toBe(false);
      await bridge.requestCapability(id);
      expect((await bridge.getSnapshot()).permissionsReady).toBe(i === needed.length - 1);
    }
  });

  it("takes events as DOM events of the same name", async () => {
    const got: unknown[] = [];
    const off = await bridge.subscribe("snapshot", (p) => got.push(p));
    window.dispatchEvent(new CustomEvent("corvane://snapshot", { detail: { a: 1 } }));
    off();
    window.dispatchEvent(new CustomEvent("corvane://snapshot", { detail: { a: 2 } }));
    expect(got).toEqual([{ a: 1 }]);
  });
});

describe("routing by window name", () => {
  it.each([
    { where: "shell", label: "main", query: "?window=pip", view: AppFrame },
    { where: "shell", label: "pip", query: "", view: RemoteView },
    { where: "shell", label: "approval", query: "?window=main", view: ApprovalWindow },
    { where: "shell", label: "clipboard-pulse", query: "", view: EdgePulse },
    { where: "shell", label: "settings", query: "", view: AppFrame },
    { where: "preview", label: null, query: "?window=approval", view: ApprovalWindow },
    { where: "preview", label: null, query: "?window=clipboard-pulse", view: EdgePulse },
    { where: "preview", label: null, query: "", view: AppFrame },
    { where: "preview", label: null, query: "?window=nowhere", view: AppFrame },
  ])("$where label $label query '$query'", ({ label, query, view }) => {
    startPreview(query);
    if (label) fakeShell(label);
    expect(rootView(bridge.windowName()).type).toBe(view);
  });
});

describe("the first view drawn", () => {
  const desk = { device: { name: "Desk" } };
  // The main window's page is made anew each time it opens: it asks the
  // core before drawing anything, and draws its first frame with the answer.
  it.each([
    { label: "main", core: "answers", answer: desk, first: desk, asked: 1 },
    { label: "main", core: "fails", answer: new Error("the core is gone"), first: undefined, asked: 1 },
    { label: "main", core: "does not answer", answer: new Promise(() => {}), first: undefined, asked: 1 },
    { label: "approval", core: "answers", answer: desk, first: undefined, asked: 0 },
  ])("in $label when the core $core", async ({ label, answer, first, asked }) => {
    const { calls } = fakeShell(label, (cmd) => (cmd === "get_snapshot" ? answer : null));
    const view = await firstView(bridge.windowName(), 20);
    expect((view.props as { first?: unknown }).first).toEqual(first);
    expect(calls.filter(([cmd]) => cmd === "get_snapshot")).toHaveLength(asked);
  });
});
