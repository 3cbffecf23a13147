import { describe, expect, it } from "vitest";
import { homeBadgeCount, removalTarget, sameView, withoutMember, withSettingsPatch } from "../src/logic/viewState";
import { fallbackText, isDirection, relayHost, type RelayTextInput } from "../src/logic/text";
import { previewSnapshot, startPreview } from "../src/preview";
import type { GroupMember, NearbyDevice } from "../src/types";

startPreview("");

describe("settings patch applied locally", () => {
  it("merges only the keys given and mirrors sharingPaused into this computer's member", () => {
    const before = previewSnapshot();
    const after = withSettingsPatch(before, { sharingPaused: true, remoteViewEnabled: true });
    expect(after.settings).toEqual({ ...before.settings, sharingPaused: true, remoteViewEnabled: true });
    expect(after.group!.members.map((m) => m.paused)).toEqual([true, false, true]);
    expect(before.settings.sharingPaused).toBe(false); // the copy kept for a rollback is untouched
    expect(before.group!.members[0].paused).toBe(false);
  });

  it("leaves the members alone without sharingPaused, and needs no group", () => {
    const before = previewSnapshot();
    expect(withSettingsPatch(before, { runAtStartup: false }).group).toBe(before.group);
    const alone = { ...before, group: null };
    expect(withSettingsPatch(alone, { sharingPaused: true }).group).toBeNull();
  });
});

describe("whether a snapshot shows anything new", () => {
  const shown = previewSnapshot();
  shown.nearbyDevices = [...shown.nearbyDevices, { ...shown.nearbyDevices[0], id: "grouped", groupId: "quiet-orbit" }];
  const lease = { id: "l", viewerDeviceId: "a", targetDeviceId: "b", targetName: "B", active: true, fullscreen: false, fps: 10, latencyMs: 3 };
  shown.runtime = { ...shown.runtime, videoLease: lease };
  const member = (change: Partial<GroupMember>) => ({
    ...shown,
    group: { ...shown.group!, members: shown.group!.members.map((m, i) => (i === 1 ? { ...m, ...change } : m)) },
  });
  const nearby = (change: (d: NearbyDevice) => Partial<NearbyDevice>) => ({
    ...shown,
    nearbyDevices: shown.nearbyDevices.map((d) => ({ ...d, ...change(d) })),
  });
  it.each([
    ["the same snapshot", shown, true],
    ["only the ages of last contacts grew", { ...member({ lastSeenMs: 9_000 }), nearbyDevices: nearby(() => ({ lastSeenMs: 12_345 })).nearbyDevices }, true],
    ["only the latency of a computer in a group changed", nearby((d) => (d.groupId ? { latencyMs: 40 } : {})), true],
    ["the latency of a computer without a group changed", nearby((d) => (d.groupId ? {} : { latencyMs: 40 })), false],
    ["a computer in a group has no latency any more", nearby((d) => (d.groupId ? { latencyMs: null } : {})), true],
    ["the remote view's latency changed", { ...shown, runtime: { ...shown.runtime, videoLease: { ...lease, latencyMs: 9 } } }, false],
    ["a member has no last contact any more", member({ lastSeenMs: null }), false],
    ["a member went offline", member({ online: false }), false],
    ["a member was renamed", member({ name: "renamed" }), false],
    ["only the input and frame counters moved", {
      ...shown,
      runtime: { ...shown.runtime, inputEventsSent: 9, inputEventsReceived: 125, pointerEventsInjected: 120,
        videoFramesSent: 4, videoFramesReceived: 7, lastVideoFrameAtMs: 1_000 },
    }, true],
    ["nothing was shown yet", null, false],
  ] as const)("%s", (_, next, same) => {
    expect(sameView(shown, next)).toBe(same);
  });
});

describe("the home badge", () => {
  const device = (id: string, groupId: string | null = null): NearbyDevice => ({
    id, name: id, platform: "linux", online: true, lastSeenMs: 0, groupId, groupName: groupId, latencyMs: null,
  });
  const group = (id: string) => ({ id, name: id, onlineMembers: 2, totalMembers: 2, representativeId: `${id}-1`, memberNames: [] });
  const alone = (nearbyDevices: NearbyDevice[], nearbyGroups: ReturnType<typeof group>[] = []) => ({
    ...previewSnapshot(), group: null, nearbyDevices, nearbyGroups,
  });
  it.each([
    ["nothing nearby", alone([]), 0],
    ["two computers in no group", alone([device("a"), device("b")]), 2],
    // A group's members are one row, the group's.
    ["a group of two and a computer", alone([device("g-1", "g"), device("g-2", "g"), device("c")], [group("g")]), 2],
    // Members of a group no longer seen as one are in no row at all.
    ["members of a group gone quiet", alone([device("g-1", "g"), device("c")]), 1],
    ["in a group: its online members", previewSnapshot(), 3],
  ])("counts the rows the list shows: %s", (_, view, count) => {
    expect(homeBadgeCount(view)).toBe(count);
  });
});

describe("removing a member locally", () => {
  it("drops member and node and records its tombstone once", () => {
    const s = previewSnapshot();
    const mac = s.group!.members[1];
    const once = withoutMember(s, mac, 42);
    expect(once.group!.members.map((m) => m.id)).toEqual(["studio-main", "workshop-linux"]);
    expect(once.group!.layout.map((n) => n.deviceId)).toEqual(["studio-main", "workshop-linux"]);
    expect(once.group!.removed).toEqual([{ publicKey: mac.publicKey, removedAtMs: 42 }]);
    const tombstoned = { ...s, group: { ...s.group!, removed: [{ publicKey: mac.publicKey, removedAtMs: 1 }] } };
    expect(withoutMember(tombstoned, mac, 42).group!.removed).toEqual([{ publicKey: mac.publicKey, removedAtMs: 1 }]);
  });

  it("confirms only while the member still carries the key it was picked with", () => {
    const s = previewSnapshot();
    const mac = s.group!.members[1];
    expect(removalTarget(s, mac)).toBe(mac);
    expect(removalTarget(s, { ...mac, publicKey: "rotated" })).toBeNull();
    expect(removalTarget(withoutMember(s, mac, 0), mac)).toBeNull();
  });
});

describe("relay texts", () => {
  const base: RelayTextInput = { inGroup: true, groupName: "Quiet Orbit", fallbackOn: true, relayStatus: "error", relayError: null, relayUrl: "wss://relay.example.net/v2/connect" };
  const applies = "Applies to every computer in Quiet Orbit.";
  it.each([
    { what: "no group", input: { inGroup: false }, text: "Join a group on your local network first." },
    { what: "error without text", input: {}, text: `Could not reach relay.example.net. Local network sharing still works. ${applies}` },
    { what: "error gets a full stop", input: { relayError: "  relay refused the sign-in " }, text: `relay refused the sign-in. ${applies}` },
    { what: "error ending in ?", input: { relayError: "Offline?" }, text: `Offline? ${applies}` },
    { what: "connecting", input: { relayStatus: "connecting" }, text: `Establishing a secure connection to relay.example.net. ${applies}` },
    { what: "unknown status", input: { relayStatus: "disabled", relayUrl: "not a url" }, text: `Uses relay.corvane.app only when the local network cannot reach another computer. ${applies}` },
  ])("$what", ({ input, text }) => {
    expect(fallbackText({ ...base, ...input })).toBe(text);
  });

  it("falls back to the default relay host for unreadable addresses", () => {
    expect(["", "::", "file:///x", null].map(relayHost)).toEqual(Array(4).fill("relay.corvane.app"));
  });
});

it("accepts exactly the eight directions for class names", () => {
  const ok = ["left", "right", "top", "bottom", "top-left", "top-right", "bottom-left", "bottom-right"];
  expect(ok.every(isDirection)).toBe(true);
  expect(["Left", "left x", 'left"><img', "", null, 3, "center"].some(isDirection)).toBe(false);
});
