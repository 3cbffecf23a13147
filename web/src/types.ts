// The view state and event payloads exactly as the native side encodes them
// (compact JSON, lower camel case). Optional values may arrive as null or be
// missing; readers treat both alike, hence the `?:` plus `| null` pairs.

export type Platform = string;

export interface DeviceIdentity {
  id: string;
  name: string;
  platform: Platform;
  publicKey?: string | null;
}

export interface GroupMember {
  id: string;
  name: string;
  platform: Platform;
  publicKey: string;
  online: boolean;
  paused: boolean;
  lastSeenMs?: number | null;
}

export interface DisplayInfo {
  id: string;
  name: string;
  offsetX: number;
  offsetY: number;
  width: number;
  height: number;
  primary: boolean;
}

export interface LayoutNode {
  deviceId: string;
  x: number;
  y: number;
  width: number;
  height: number;
  displays?: DisplayInfo[] | null;
}

export interface GroupInternetPolicy {
  fallbackEnabled: boolean;
  videoEnabled: boolean;
  updatedAtMs: number;
  updatedBy: string;
}

export interface RemovedMember {
  publicKey: string;
  removedAtMs: number;
}

export interface GroupState {
  id: string;
  name: string;
  revision?: number;
  members: GroupMember[];
  layout: LayoutNode[];
  internet?: GroupInternetPolicy | null;
  removed?: RemovedMember[] | null;
}

export interface NearbyDevice {
  id: string;
  name: string;
  platform: Platform;
  online?: boolean;
  lastSeenMs?: number | null;
  groupId?: string | null;
  groupName?: string | null;
  latencyMs?: number | null;
  publicKey?: string;
  addresses?: string[];
}

export interface NearbyGroup {
  id: string;
  name: string;
  representativeId: string;
  onlineMembers: number;
  totalMembers: number;
  memberNames: string[];
}

export interface JoinRequest {
  id: string;
  fromDevice: DeviceIdentity;
  requestedGroupId?: string | null;
  requestedGroupName?: string | null;
  receivedAt?: string;
  expiresAt?: string;
}

export type VideoQuality = "fastest" | "balanced" | "sharp";

export interface AppSettings {
  inputEnabled: boolean;
  clipboardEnabled: boolean;
  sharingPaused: boolean;
  remoteViewEnabled: boolean;
  autoFullscreenRemoteView: boolean;
  runAtStartup: boolean;
  launchMinimized: boolean;
  showClipboardPulse: boolean;
  videoQuality: VideoQuality;
  internetFallbackEnabled: boolean;
  internetVideoEnabled: boolean;
  relayUrl: string;
}

export type SettingsPatch = Partial<AppSettings>;

export interface GroupSettingsPatch {
  internetFallbackEnabled?: boolean;
  internetVideoEnabled?: boolean;
}

export type CapabilityStatus = "ready" | "permission-needed" | "unavailable" | "checking" | string;

export interface Capability {
  id: string;
  label: string;
  status: CapabilityStatus;
  detail: string;
}

export type ConnectionPath = "lan" | "direct-internet" | "relay" | "offline" | string;

export interface VideoLease {
  id: string;
  viewerDeviceId?: string;
  targetDeviceId?: string;
  targetName?: string | null;
  active?: boolean;
  fullscreen: boolean;
  fps: number;
  latencyMs?: number | null;
}

export interface RuntimeStatus {
  listeningPort?: number;
  discoveryActive: boolean;
  connectedPeerIds?: string[];
  activeRoutes?: unknown[];
  videoLease?: VideoLease | null;
  lastError?: string | null;
  inputEventsSent?: number;
  inputEventsReceived?: number;
  pointerEventsInjected?: number;
  videoFramesSent?: number;
  videoFramesReceived?: number;
  lastVideoFrameAtMs?: number | null;
  relayStatus: string;
  relayError?: string | null;
  peerConnectionPaths?: Record<string, ConnectionPath> | null;
}

export interface AppSnapshot {
  permissionsReady: boolean;
  device: DeviceIdentity;
  group?: GroupState | null;
  nearbyDevices: NearbyDevice[];
  nearbyGroups: NearbyGroup[];
  pendingRequests: JoinRequest[];
  settings: AppSettings;
  capabilities: Capability[];
  runtime: RuntimeStatus;
  needsGroupName: boolean;
}

export interface ClipboardPulsePayload {
  originDeviceId: string;
  originName: string;
  direction: string;
  formats: string[];
}

export interface ConnectionPulsePayload {
  peerDeviceId: string;
  peerName: string;
  direction: string;
}

export interface VideoFramePayload {
  leaseId: string;
  targetDeviceId?: string;
  frameId: number;
  capturedAtMs?: number;
  width?: number;
  height?: number;
  jpegBase64: string;
}

export interface CursorPayload {
  leaseId: string;
  x: number;
  y: number;
  visible: boolean;
}
