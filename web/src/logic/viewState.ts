// Local updates of the view state that the main window applies for its
// handlers: before the command for settings, group settings and layout (put
// back on failure), after success for the rest.
import type {
  AppSnapshot,
  GroupMember,
  GroupSettingsPatch,
  LayoutNode,
  NearbyDevice,
  NearbyGroup,
  SettingsPatch,
} from "../types";
import { nextInternetPolicy } from "./policy";

export function withSettingsPatch(view: AppSnapshot, patch: SettingsPatch): AppSnapshot {
  const next: AppSnapshot = { ...view, settings: { ...view.settings, ...patch } };
  if (patch.sharingPaused !== undefined && view.group) {
    const paused = patch.sharingPaused;
    next.group = {
      ...view.group,
      members: view.group.members.map((m) => (m.id === view.device.id ? { ...m, paused } : m)),
    };
  }
  return next;
}

export function withGroupSettings(view: AppSnapshot, patch: GroupSettingsPatch, nowMs: number): AppSnapshot {
  if (!view.group) return view;
  const internet = nextInternetPolicy(view.group.internet, patch, view.device.id, nowMs);
  return { ...view, group: { ...view.group, internet } };
}

export function withLayout(view: AppSnapshot, layout: LayoutNode[]): AppSnapshot {
  return view.group ? { ...view, group: { ...view.group, layout } } : view;
}

export function withGroupName(view: AppSnapshot, name: string): AppSnapshot {
  return view.group ? { ...view, group: { ...view.group, name } } : view;
}

export function withDeviceName(view: AppSnapshot, name: string): AppSnapshot {
  const next: AppSnapshot = { ...view, device: { ...view.device, name } };
  if (view.group) {
    next.group = {
      ...view.group,
      members: view.group.members.map((m) => (m.id === view.device.id ? { ...m, name } : m)),
    };
  }
  return next;
}

export function withoutGroup(view: AppSnapshot): AppSnapshot {
  return { ...view, group: null, needsGroupName: false };
}

export function withoutMember(view: AppSnapshot, member: GroupMember, nowMs: number): AppSnapshot {
  const group = view.group;
  if (!group) return view;
  const removed = group.removed ?? [];
  return {
    ...view,
    group: {
      ...group,
      members: group.members.filter((m) => m.id !== member.id),
      layout: group.layout.filter((n) => n.deviceId !== member.id),
      removed: removed.some((r) => r.publicKey === member.publicKey)
        ? removed
        : [...removed, { publicKey: member.publicKey, removedAtMs: nowMs }],
    },
  };
}

/** The member picked for removal while it is still in the group with the key it was picked with. */
export function removalTarget(view: AppSnapshot | null, pending: GroupMember | null): GroupMember | null {
  if (!view?.group || !pending) return null;
  const current = view.group.members.find((m) => m.id === pending.id && m.publicKey === pending.publicKey);
  return current ? pending : null;
}

/** What the Nearby list shows: each group once, then the computers in no group. */
export function nearbyRows(view: AppSnapshot): { groups: NearbyGroup[]; loners: NearbyDevice[] } {
  return { groups: view.nearbyGroups ?? [], loners: (view.nearbyDevices ?? []).filter((d) => !d.groupId) };
}

/** Online members in a group; else the rows the Nearby list shows, never an entry it leaves out. */
export function homeBadgeCount(view: AppSnapshot | null): number {
  if (!view) return 0;
  if (view.group) return view.group.members.filter((m) => m.online).length;
  const { groups, loners } = nearbyRows(view);
  return groups.length + loners.length;
}

export function accessMissing(view: AppSnapshot): boolean {
  return view.capabilities.some(
    (c) => (c.id === "inputCapture" || c.id === "inputInjection") && c.status === "permission-needed",
  );
}

// The runtime's counters, which move with every input event and frame and
// are shown nowhere.
const COUNTERS = new Set([
  "inputEventsSent",
  "inputEventsReceived",
  "pointerEventsInjected",
  "videoFramesSent",
  "videoFramesReceived",
  "lastVideoFrameAtMs",
]);

// Whether two snapshots show the same: the ages of the last contacts grow
// with the clock while nothing happens (whether there is one still counts),
// the latency of a computer in a group is shown nowhere (only one without a
// group is listed with its own), though it changes with every heartbeat, and
// neither are the runtime's counters.
export function sameView(a: AppSnapshot | null, b: AppSnapshot | null): boolean {
  const seen = (view: AppSnapshot | null) =>
    JSON.stringify(view, function (this: Record<string, unknown>, key, value) {
      if (key === "lastSeenMs") return value == null ? value : 0;
      if (key === "latencyMs" && this.groupId != null) return 0;
      if (COUNTERS.has(key) && (this as unknown) === view?.runtime) return undefined;
      return value;
    });
  return seen(a) === seen(b);
}

/** How a copy this computer could not share is told in the error slot. */
export const COPY_REFUSED = "The copy was too large to share";

/**
 * The refusal of a copy that a new snapshot brings, to tell the user once:
 * the error slot holds it now and did not before (a snapshot that keeps it
 * tells nothing new). None for the first snapshot seen (`before` undefined).
 */
export function newCopyRefusal(before: string | null | undefined, after: AppSnapshot): string | null {
  const now = after.runtime?.lastError ?? null;
  if (before === undefined || !now?.startsWith(COPY_REFUSED) || now === before) return null;
  return now;
}
