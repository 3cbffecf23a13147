// Snapshots as a Linux computer's native side sends them, and a stand-in for
// the bridge the shell injects (installed before the page's own script).

export function linuxSnapshot(overrides = {}) {
  const me = { id: "a1b2c3d4e5f6a7b8c9d0e1f2", name: "desk-linux", platform: "linux", publicKey: "k".repeat(43) };
  const attic = { id: "0f1e2d3c4b5a69788796a5b4", name: "Attic", platform: "linux", publicKey: "a".repeat(43) };
  const display = (id) => [{ id, name: "Main display", offsetX: 0, offsetY: 0, width: 1920, height: 1080, primary: true }];
  return {
    permissionsReady: true,
    device: me,
    group: {
      id: "9a3e2b71-4c5d-4e6f-8a9b-0c1d2e3f4a5b",
      name: "Quiet Harbour",
      revision: 3,
      members: [
        { ...me, online: true, paused: false, lastSeenMs: null },
        { ...attic, online: true, paused: false, lastSeenMs: 1500 },
      ],
      layout: [
        { deviceId: me.id, x: 2, y: 2, width: 1, height: 1, displays: display("display-1") },
        { deviceId: attic.id, x: 3, y: 2, width: 1, height: 1, displays: display("display-1") },
      ],
      internet: { fallbackEnabled: false, videoEnabled: false, updatedAtMs: 3, updatedBy: me.id },
      removed: [],
    },
    nearbyDevices: [],
    nearbyGroups: [],
    pendingRequests: [],
    settings: {
      inputEnabled: true, clipboardEnabled: true, sharingPaused: false, remoteViewEnabled: false,
      autoFullscreenRemoteView: false, runAtStartup: true, launchMinimized: true, showClipboardPulse: true,
      videoQuality: "balanced", internetFallbackEnabled: false, internetVideoEnabled: false,
      relayUrl: "wss://relay.corvane.app/v2/connect",
    },
    capabilities: [
      { id: "network", label: "Local network", status: "ready", detail: "Multicast discovery works on this network" },
      { id: "inputCapture", label: "Input capture", status: "ready", detail: "Keyboard and mouse capture is active" },
      { id: "inputInjection", label: "Input control", status: "ready", detail: "Remote input injection is active" },
      { id: "clipboard", label: "Clipboard", status: "ready", detail: "Text, HTML, RTF, and images" },
      { id: "screenCapture", label: "Screen recording", status: "ready", detail: "Screen preview is available" },
      { id: "notifications", label: "Notifications", status: "checking", detail: "Optional." },
    ],
    runtime: {
      listeningPort: 40123, discoveryActive: true, connectedPeerIds: [attic.id], activeRoutes: [], videoLease: null,
      lastError: null, inputEventsSent: 0, inputEventsReceived: 0, pointerEventsInjected: 0, videoFramesSent: 0,
      videoFramesReceived: 0, lastVideoFrameAtMs: null, relayStatus: "disabled", relayError: null,
      peerConnectionPaths: { [attic.id]: "lan" },
    },
    needsGroupName: false,
    ...overrides,
  };
}

/** A request received now that lives 60 s, as the core admits one. */
export const joinRequest = (id, name, groupName = "Quiet Harbour") => ({
  id,
  fromDevice: { id: `dev-${id}`, name, platform: "windows", publicKey: "g".repeat(43) },
  requestedGroupId: groupName ? "9a3e2b71-4c5d-4e6f-8a9b-0c1d2e3f4a5b" : null,
  requestedGroupName: groupName,
  receivedAt: new Date().toISOString(),
  expiresAt: new Date(Date.now() + 60_000).toISOString(),
});

/**
 * Runs in the page before its script: a bridge that records every command in
 * window.__calls, answers from window.__answers (name -> {value} | {error} |
 * {hang}) and get_snapshot from window.__snapshot; window.__emit delivers an
 * event to the page's listeners. A command that succeeds changes
 * window.__snapshot as the core would and emits it, so a refresh at any
 * moment (the 3500 ms poll, a focus) reads a consistent state.
 */
export function installShell({ label, snapshot, answers = {} }) {
  const core = {
    update_layout: (s, a) => (s.group.layout = a.layout),
    update_settings: (s, a) => Object.assign(s.settings, a.patch),
    update_group_settings: (s, a) => {
      const p = s.group.internet;
      p.fallbackEnabled = a.patch.internetFallbackEnabled ?? p.fallbackEnabled;
      p.videoEnabled = p.fallbackEnabled && (a.patch.internetVideoEnabled ?? p.videoEnabled);
    },
    rename_group: (s, a) => {
      s.group.name = a.name;
      s.needsGroupName = false;
    },
    rename_device: (s, a) => {
      s.device.name = a.name;
      if (s.group) s.group.members.find((m) => m.id === s.device.id).name = a.name;
    },
    disconnect_group: (s) => {
      s.group = null;
      s.needsGroupName = false;
    },
    remove_group_member: (s, a) => {
      s.group.members = s.group.members.filter((m) => m.id !== a.deviceId);
      s.group.layout = s.group.layout.filter((n) => n.deviceId !== a.deviceId);
    },
    respond_to_join: (s, a) => (s.pendingRequests = s.pendingRequests.filter((r) => r.id !== a.requestId)),
  };
  const listeners = {};
  window.__calls = [];
  window.__answers = answers;
  window.__snapshot = snapshot;
  window.__closed = 0;
  window.close = () => {
    window.__closed += 1;
  };
  window.__emit = (name, payload) => (listeners[name] || []).slice().forEach((h) => h(payload));
  window.__listening = (name) => (listeners[name] || []).length;
  window.__CORVANE__ = {
    label,
    invoke(command, args) {
      window.__calls.push([command, JSON.parse(JSON.stringify(args))]);
      const answer = window.__answers[command];
      if (answer && answer.hang) return new Promise(() => {});
      if (answer && "error" in answer) return Promise.reject(answer.error);
      if (command === "get_snapshot") return Promise.resolve(JSON.parse(JSON.stringify(window.__snapshot)));
      if (core[command]) {
        // Like the core: the change's snapshot event comes before the answer.
        core[command](window.__snapshot, args);
        window.__emit("corvane://snapshot", JSON.parse(JSON.stringify(window.__snapshot)));
      }
      return Promise.resolve(answer ? answer.value : null);
    },
    listen(name, handler) {
      (listeners[name] = listeners[name] || []).push(handler);
      return Promise.resolve(() => {
        listeners[name] = listeners[name].filter((h) => h !== handler);
      });
    },
  };
}

export const calls = (page, name) =>
  page.evaluate((n) => window.__calls.filter(([c]) => !n || c === n), name);
