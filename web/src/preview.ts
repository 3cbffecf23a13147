// Sample data for running the page outside the shell (an ordinary browser),
// steered by the query parameters `window`, `empty` and `permissions`.
// Nothing here is used inside the shell.
import { DEFAULT_RELAY_HOST, X11_SESSION_NEEDED } from "./logic/text";
import type { AppSnapshot, Capability, ClipboardPulsePayload, JoinRequest } from "./types";

const DEFAULT_RELAY_URL = `wss://${DEFAULT_RELAY_HOST}/v2/connect`;

const MAC_NAME = "Maya's MacBook Air";

const sampleCapabilities: Capability[] = [
  { id: "screenCapture", label: "Screen recording", status: "ready", detail: "Screen preview is available" },
  { id: "network", label: "Local network", status: "ready", detail: "Discoverable on this network" },
  { id: "inputCapture", label: "Input capture", status: "ready", detail: "Keyboard and mouse are available" },
  { id: "inputInjection", label: "Input control", status: "ready", detail: "Remote input is allowed" },
  { id: "clipboard", label: "Clipboard", status: "ready", detail: "Text, rich text, and images" },
  { id: "notifications", label: "Notifications", status: "ready", detail: "Connection requests can appear" },
];

const sample: AppSnapshot = {
  permissionsReady: true,
  needsGroupName: false,
  pendingRequests: [],
  device: { id: "studio-main", name: "STUDIO-MAIN", platform: "windows", publicKey: "jyvt-nnqocr-sylx-avd" },
  group: {
    id: "quiet-orbit",
    name: "Quiet Orbit",
    revision: 7,
    members: [
      { id: "studio-main", name: "STUDIO-MAIN", platform: "windows", publicKey: "jyvt-nnqocr-sylx-avd", online: true, paused: false, lastSeenMs: 0 },
      { id: "macbook-air", name: MAC_NAME, platform: "macos", publicKey: "urlj-prg-vnz", online: true, paused: false, lastSeenMs: 0 },
      { id: "workshop-linux", name: "workshop-linux", platform: "linux", publicKey: "lmox-voxse-vqq", online: true, paused: true, lastSeenMs: 0 },
    ],
    layout: [
      {
        deviceId: "studio-main", x: 1, y: 2, width: 2, height: 1,
        displays: [
          { id: "studio-secondary", name: "Studio display", offsetX: -1, offsetY: 0, width: 2560, height: 1440, primary: false },
          { id: "studio-primary", name: "Main display", offsetX: 0, offsetY: 0, width: 1920, height: 1080, primary: true },
        ],
      },
      {
        deviceId: "macbook-air", x: 1, y: 1, width: 1, height: 1,
        displays: [{ id: "mac-primary", name: "Built-in display", offsetX: 0, offsetY: 0, width: 2560, height: 1664, primary: true }],
      },
      {
        deviceId: "workshop-linux", x: 3, y: 2, width: 1, height: 1,
        displays: [{ id: "linux-primary", name: "Main display", offsetX: 0, offsetY: 0, width: 1920, height: 1080, primary: true }],
      },
    ],
    internet: { fallbackEnabled: false, videoEnabled: false, updatedAtMs: 0, updatedBy: "studio-main" },
    removed: [],
  },
  nearbyDevices: [
    {
      id: "meeting-room", name: "MEETING-ROOM", platform: "windows", online: true, lastSeenMs: 0,
      groupId: null, groupName: null, latencyMs: 3, publicKey: "mdiw-vnfmzlc-ccd", addresses: ["192.168.1.57:48721"],
    },
  ],
  nearbyGroups: [
    {
      id: "design-lab", name: "Design Lab", onlineMembers: 2, totalMembers: 3,
      representativeId: "design-lab-imac", memberNames: ["Design iMac", "Render PC"],
    },
  ],
  settings: {
    inputEnabled: true,
    clipboardEnabled: true,
    sharingPaused: false,
    remoteViewEnabled: false,
    autoFullscreenRemoteView: false,
    runAtStartup: true,
    launchMinimized: true,
    showClipboardPulse: true,
    internetFallbackEnabled: false,
    internetVideoEnabled: false,
    relayUrl: DEFAULT_RELAY_URL,
    videoQuality: "balanced",
  },
  capabilities: sampleCapabilities,
  runtime: {
    listeningPort: 48721,
    discoveryActive: true,
    connectedPeerIds: ["macbook-air", "workshop-linux"],
    activeRoutes: [],
    inputEventsSent: 0,
    inputEventsReceived: 0,
    pointerEventsInjected: 0,
    videoFramesSent: 0,
    videoFramesReceived: 0,
    relayStatus: "disabled",
    peerConnectionPaths: { "macbook-air": "lan", "workshop-linux": "lan" },
    videoLease: null,
    lastError: null,
    relayError: null,
  },
};

function noGroupSample(): AppSnapshot {
  const s = structuredClone(sample);
  s.group = null;
  s.nearbyDevices = [
    s.nearbyDevices[0],
    {
      id: "macbook-air", name: MAC_NAME, platform: "macos", online: true, lastSeenMs: 0,
      groupId: null, groupName: null, latencyMs: 2, publicKey: "urlj-prg-vnz", addresses: ["192.168.1.28:48721"],
    },
    {
      id: "workshop-linux", name: "workshop-linux", platform: "linux", online: true, lastSeenMs: 0,
      groupId: null, groupName: null, latencyMs: 4, publicKey: "lmox-voxse-vqq", addresses: ["192.168.1.44:48721"],
    },
  ];
  s.nearbyGroups = [
    {
      id: "quiet-orbit", name: "Quiet Orbit", onlineMembers: 2, totalMembers: 3,
      representativeId: "macbook-air", memberNames: [MAC_NAME, "workshop-linux"],
    },
    s.nearbyGroups[0],
  ];
  s.runtime.connectedPeerIds = [];
  s.runtime.activeRoutes = [];
  return s;
}

const PERMISSION_DETAIL: Record<string, string> = {
  macos: "Enable Corvane in System Settings → Privacy & Security.",
  linux: "Corvane needs the X server's XTEST extension to control this computer",
  // A Linux computer in a Wayland session.
  wayland: X11_SESSION_NEEDED,
  windows: "Allow Corvane through Windows Firewall for local-network connections.",
};

const LINUX_NETWORK =
  "Corvane needs a network connection that is up, with an IPv4 address and multicast: connect to a local network";

const GATED = ["inputCapture", "inputInjection", "screenCapture"];
const REQUIRED = ["inputCapture", "inputInjection", "network", "screenCapture"];

function buildPermissionPreview(kind: string): AppSnapshot {
  const platform = kind === "wayland" ? "linux" : kind;
  const s = structuredClone(sample);
  s.device.platform = platform;
  s.permissionsReady = false;
  s.capabilities = s.capabilities.map((c) => ({
    ...c,
    status: c.id === "network" || (platform !== "windows" && GATED.includes(c.id)) ? "permission-needed" : c.status,
    detail: kind === "wayland" && !GATED.includes(c.id) ? LINUX_NETWORK : PERMISSION_DETAIL[kind],
  }));
  return s;
}

interface PreviewState {
  windowName: string | null;
  empty: boolean;
  permissionPreview: AppSnapshot | null;
  sampleRequest: JoinRequest;
}

let state: PreviewState = start("", Date.now());

function start(search: string, nowMs: number): PreviewState {
  const q = new URLSearchParams(search);
  const permissions = q.get("permissions");
  return {
    windowName: q.get("window"),
    empty: q.get("empty") === "1",
    permissionPreview: permissions !== null && permissions in PERMISSION_DETAIL ? buildPermissionPreview(permissions) : null,
    sampleRequest: {
      id: "preview-request",
      fromDevice: { id: "macbook-air", name: MAC_NAME, platform: "macos", publicKey: "nxkwvwd-plb" },
      requestedGroupName: "Quiet Orbit",
      requestedGroupId: "quiet-orbit",
      receivedAt: new Date(nowMs).toISOString(),
      expiresAt: new Date(nowMs + 60_000).toISOString(),
    },
  };
}

/** Reads the start parameters; called once when the script loads. */
export function startPreview(search: string, nowMs = Date.now()): void {
  state = start(search, nowMs);
}

export function previewWindowName(): string {
  return state.windowName ?? "main";
}

export function previewSnapshot(): AppSnapshot {
  if (state.permissionPreview) return structuredClone(state.permissionPreview);
  return state.empty ? noGroupSample() : structuredClone(sample);
}

export function previewRequestCapability(capabilityId: string): void {
  const p = state.permissionPreview;
  if (!p) return;
  const next = structuredClone(p);
  next.capabilities = next.capabilities.map((c) => (c.id === capabilityId ? { ...c, status: "ready" } : c));
  next.permissionsReady = REQUIRED.every((id) => next.capabilities.some((c) => c.id === id && c.status === "ready"));
  state = { ...state, permissionPreview: next };
}

export function previewJoinRequest(): JoinRequest {
  return structuredClone(state.sampleRequest);
}

export const previewClipboardPulse: ClipboardPulsePayload = {
  originDeviceId: "macbook-air",
  originName: MAC_NAME,
  direction: "right",
  formats: ["image/png"],
};
