// The page's only door to the native side: one wrapper per command, the
// event subscription and the window name. Inside the shell these go to the
// bridge object the shell injects (see BRIDGE.md); outside it the page runs
// on the preview samples and listens for DOM events of the same names.
import {
  previewJoinRequest,
  previewRequestCapability,
  previewSnapshot,
  previewWindowName,
} from "./preview";
import type {
  AppSnapshot,
  ClipboardPulsePayload,
  ConnectionPulsePayload,
  CursorPayload,
  GroupSettingsPatch,
  JoinRequest,
  LayoutNode,
  SettingsPatch,
  VideoFramePayload,
} from "./types";

export type Unlisten = () => void;

export interface CorvaneBridge {
  readonly label: string;
  /** The font families installed where the shell runs. */
  readonly fonts?: readonly string[];
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __CORVANE__?: CorvaneBridge;
  }
}

/** The injected bridge, looked up anew at every use. */
function shell(): CorvaneBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__CORVANE__;
}

export function insideShell(): boolean {
  return shell() !== undefined;
}

/** Keys whose value is undefined are left out of the argument object. */
export function compactArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

async function call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = shell();
  if (!bridge) return undefined;
  return bridge.invoke(command, compactArgs(args));
}

/** The text of a failure as the native side gave it. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function getSnapshot(): Promise<AppSnapshot> {
  if (!shell()) return previewSnapshot();
  return (await call("get_snapshot")) as AppSnapshot;
}

export const requestJoin = async (peerId: string, groupId?: string) => {
  await call("request_join", { peerId, groupId });
};
export const respondToJoin = async (requestId: string, approved: boolean) => {
  await call("respond_to_join", { requestId, approved });
};
export const renameGroup = async (name: string) => {
  await call("rename_group", { name });
};
export const renameDevice = async (name: string) => {
  await call("rename_device", { name });
};
export const disconnectGroup = async () => {
  await call("disconnect_group");
};
export const updateLayout = async (layout: LayoutNode[]) => {
  await call("update_layout", { layout });
};
export const updateSettings = async (patch: SettingsPatch) => {
  await call("update_settings", { patch: compactArgs({ ...patch }) });
};
export const updateGroupSettings = async (patch: GroupSettingsPatch) => {
  await call("update_group_settings", { patch: compactArgs({ ...patch }) });
};
export const removeGroupMember = async (deviceId: string) => {
  await call("remove_group_member", { deviceId });
};
export const recheckPermissions = async () => {
  await call("recheck_permissions");
};
export const edgePulseReady = async () => {
  await call("edge_pulse_ready");
};

export async function requestCapability(capabilityId: string): Promise<void> {
  if (!shell()) {
    previewRequestCapability(capabilityId);
    return;
  }
  await call("request_capability", { capabilityId });
}

/** The request the approval window shows outside the shell. */
export function sampleJoinRequest(): JoinRequest | null {
  return shell() ? null : previewJoinRequest();
}

export interface EventPayloads {
  snapshot: AppSnapshot;
  clipboardPulse: ClipboardPulsePayload;
  connectionPulse: ConnectionPulsePayload;
  videoFrame: VideoFramePayload;
  cursor: CursorPayload;
}

export const EVENT_NAMES: { [K in keyof EventPayloads]: string } = {
  snapshot: "corvane://snapshot",
  clipboardPulse: "corvane://clipboard-pulse",
  connectionPulse: "corvane://connection-pulse",
  videoFrame: "corvane://video-frame",
  cursor: "corvane://cursor",
};

export async function subscribe<K extends keyof EventPayloads>(
  key: K,
  handler: (payload: EventPayloads[K]) => void,
): Promise<Unlisten> {
  const name = EVENT_NAMES[key];
  const bridge = shell();
  if (bridge) return bridge.listen(name, (payload) => handler(payload as EventPayloads[K]));
  const listener = (event: Event) => handler((event as CustomEvent).detail as EventPayloads[K]);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

/** The label of the window the page runs in, or the `window` parameter outside the shell. */
export function windowName(): string {
  const bridge = shell();
  return bridge ? bridge.label : previewWindowName();
}

/** The font families installed on the machine, where the shell says. */
export function installedFonts(): readonly string[] | undefined {
  return shell()?.fonts;
}
