import { describe, expect, it } from "vitest";
import { anotherGroupName, GROUP_NAMES, joinAction } from "../src/dialogs/Dialogs";
import { deviceLine, groupLine } from "../src/pages/NearbyPage";
import { groupDescription, memberTileLine } from "../src/pages/GroupPage";
import { memberStateText, missingAccess } from "../src/pages/SettingsPage";
import { listedCapabilities, shownError } from "../src/pages/PermissionsPage";
import { rateText } from "../src/windows/RemoteView";
import { previewSnapshot, startPreview } from "../src/preview";
import { needsX11Session, X11_SESSION_NEEDED } from "../src/logic/text";
import header from "../../src/permissions/linux.hpp?raw";
import type { GroupMember, GroupState, JoinRequest, NearbyGroup } from "../src/types";

startPreview("");
const m = (over: Partial<GroupMember> = {}): GroupMember => ({ id: "x", name: "x", platform: "linux", publicKey: "k", online: true, paused: false, ...over });

describe("texts built from the view state", () => {
  const ng = (totalMembers: number, memberNames: string[]): NearbyGroup => ({ id: "g", name: "g", representativeId: "r", onlineMembers: 2, totalMembers, memberNames });
  it.each([
    [groupLine(ng(3, ["Design iMac", "Render PC"])), "2 online · Design iMac, Render PC +1"],
    [groupLine(ng(2, ["a", "b"])), "2 online · a, b"],
    [groupLine(ng(5, ["a", "b", "c"])), "2 online · a, b +3"],
    [deviceLine({ id: "d", name: "d", platform: "windows", latencyMs: 3 }), "Windows · 3 ms · Ready"],
    [deviceLine({ id: "d", name: "d", platform: "windows", latencyMs: null }), "Windows · Ready"],
    [deviceLine({ id: "d", name: "d", platform: "beos" }), "Computer · Ready"],
    [groupDescription({ members: [m()] } as GroupState), "1 of 1 computers online"],
    [groupDescription({ members: [m(), m({ paused: true }), m({ online: false, paused: true })] } as GroupState), "1 sharing · 1 paused"],
    [memberTileLine(m(), false, "relay"), "Linux · Encrypted relay"],
    [memberTileLine(m({ online: false }), false, "relay"), "Offline"],
    [memberTileLine(m(), true, "lan"), "This computer"],
    [memberTileLine(m({ platform: "macos" }), false, undefined), "macOS"],
    [memberStateText(m(), "direct-internet"), "Online"],
    [memberStateText(m({ online: false, paused: true }), "lan"), "Offline"],
    [memberStateText(m({ paused: true }), "lan"), "Paused"],
    [rateText(0), "Live"],
    [rateText(29.6), "30 fps"],
    [joinAction({ requestedGroupName: "" } as JoinRequest), "form a new group"],
    [joinAction({ requestedGroupName: null } as JoinRequest), "form a new group"],
    [joinAction({ requestedGroupName: "Quiet Orbit" } as JoinRequest), "join Quiet Orbit"],
  ])("%s", (got, want) => {
    expect(got).toBe(want);
  });
});

describe("group names from the dice", () => {
  it("never repeats the current name, and can draw any of the six otherwise", () => {
    const draws = (text: string) => new Set(Array.from({ length: 60 }, (_, i) => anotherGroupName(text, () => i / 60)));
    expect(draws("Quiet Orbit")).toEqual(new Set(GROUP_NAMES.filter((n) => n !== "Quiet Orbit")));
    expect(draws("Quiet Orbit ")).toEqual(new Set(GROUP_NAMES));
    expect(anotherGroupName("Quiet Orbit", () => 0.999999)).toBe("Blue Shortcut");
  });
});

describe("system access", () => {
  it("lists the capabilities per platform, leaving out missing ones", () => {
    const s = previewSnapshot();
    s.device.platform = "linux";
    s.capabilities = s.capabilities.filter((c) => c.id !== "network");
    expect(listedCapabilities(s).map((c) => c.id)).toEqual(["inputInjection", "inputCapture", "screenCapture"]);
    s.device.platform = "windows";
    expect(listedCapabilities(s)).toEqual([]);
  });

  it("reminds of screen recording only while remote view is on", () => {
    const s = previewSnapshot();
    s.capabilities = s.capabilities.map((c) => (c.id === "screenCapture" ? { ...c, status: "permission-needed" } : c));
    expect(missingAccess(s)).toBeUndefined();
    s.settings.remoteViewEnabled = true;
    expect(missingAccess(s)?.id).toBe("screenCapture");
  });

  it("shows the native permission error on Linux only", () => {
    const e = "Linux input permission is required: add the user to the input group";
    expect(shownError("linux", null, e)).toBe(e);
    expect(shownError("macos", null, e)).toBeNull();
    expect(shownError("linux", null, "input permission is required: x")).toBeNull();
    expect(shownError("linux", "Check failed", e)).toBe("Check failed");
  });
});

describe("a Wayland session", () => {
  it("is told by the very text the native checks put under a check that cannot pass there", () => {
    const native = header.match(/kX11SessionNeeded =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/);
    expect(native).not.toBeNull();
    const text = [...native![1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((p) => p[1].replaceAll('\\"', '"')).join("");
    expect(text).toBe(X11_SESSION_NEEDED);
    const caps = previewSnapshot().capabilities;
    expect(needsX11Session(caps)).toBe(false);
    expect(needsX11Session([...caps, { ...caps[0], detail: text }])).toBe(true);
  });
});
