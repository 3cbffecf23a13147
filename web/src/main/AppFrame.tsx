// The main window: keeps the view state fresh, lays out sidebar, top bar and
// page, locks everything behind the Permissions page while system access is
// missing, and owns every handler that turns a user action into a command.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  LoaderCircle,
  Network,
  Pencil,
  Radio,
  Settings,
  ShieldAlert,
  ShieldCheck,
  UserPlus,
  Wifi,
} from "lucide-react";
import * as bridge from "../bridge";
import { errorText } from "../bridge";
import { Brand, DeviceGlyph, Toast, type ToastState } from "../components/shared";
import { ApprovalDialog, ConfirmDialog, GroupNameDialog, RenameDialog } from "../dialogs/Dialogs";
import { accessTexts, needsX11Session, platformLabel } from "../logic/text";
import {
  accessMissing,
  homeBadgeCount,
  newCopyRefusal,
  removalTarget,
  sameView,
  withDeviceName,
  withGroupName,
  withGroupSettings,
  withLayout,
  withoutGroup,
  withoutMember,
  withSettingsPatch,
} from "../logic/viewState";
import { GroupPage } from "../pages/GroupPage";
import { NearbyPage } from "../pages/NearbyPage";
import { PermissionsPage } from "../pages/PermissionsPage";
import { SettingsPage } from "../pages/SettingsPage";
import type {
  AppSnapshot,
  Capability,
  GroupMember,
  GroupSettingsPatch,
  JoinRequest,
  LayoutNode,
  SettingsPatch,
} from "../types";

export type Page = "home" | "settings" | "permissions";

export const POLL_MS = 3500;
export const TOAST_MS = 4200;
const EXPIRED = "This request has expired";

const SIDEBAR: { id: Page; label: string; Icon: typeof Network }[] = [
  { id: "home", label: "Edgegate", Icon: Network },
  { id: "settings", label: "Settings", Icon: Settings },
  { id: "permissions", label: "Permissions", Icon: ShieldCheck },
];

function Sidebar({ page, onPageChange, onlineCount }: { page: Page; onPageChange: (p: Page) => void; onlineCount: number }) {
  return (
    <aside className="sidebar">
      <Brand compact />
      <nav className="sidebar__nav" aria-label="Main navigation">
        {SIDEBAR.map(({ id, label, Icon }) => (
          <button
            key={id}
            type="button"
            className={page === id ? "sidebar__item is-active" : "sidebar__item"}
            onClick={() => onPageChange(id)}
          >
            <Icon size={18} strokeWidth={1.8} aria-hidden="true" />
            <span className="sidebar__label">{label}</span>
            {id === "home" && onlineCount > 0 && <span className="sidebar__badge">{onlineCount}</span>}
          </button>
        ))}
      </nav>
    </aside>
  );
}

function TopBar({
  snapshot,
  onOpenRequests,
  onOpenSettings,
  onRenameDevice,
}: {
  snapshot: AppSnapshot;
  onOpenRequests: () => void;
  onOpenSettings: () => void;
  onRenameDevice: () => void;
}) {
  const paused = snapshot.settings.sharingPaused;
  const requests = snapshot.pendingRequests ?? [];
  return (
    <header className="topbar">
      <div className="topbar__network">
        <span className="topbar__network-icon">
          <Wifi size={15} aria-hidden="true" />
        </span>
        Local network
        <span className="topbar__network-live">
          <Radio size={11} aria-hidden="true" />
          {snapshot.runtime.discoveryActive ? " Online" : " Starting"}
        </span>
      </div>
      <div className="topbar__actions">
        {accessMissing(snapshot) && (
          <button type="button" className="permission-chip" onClick={onOpenSettings}>
            <ShieldAlert size={14} aria-hidden="true" />
            {accessTexts(snapshot.device.platform, needsX11Session(snapshot.capabilities)).chip}
          </button>
        )}
        {requests.length > 0 && (
          <button type="button" className="request-chip" onClick={onOpenRequests}>
            <UserPlus size={14} aria-hidden="true" />
            {requests.length === 1 ? "Connection request" : `${requests.length} requests`}
          </button>
        )}
        <button type="button" className={paused ? "local-device is-paused" : "local-device"} onClick={onRenameDevice}>
          <DeviceGlyph platform={snapshot.device.platform} paused={paused} size="sm" decorative />
          <span className="local-device__copy">
            {/* Named by what it shows, after "Rename", its parts apart: "Rename Studio, Linux". */}
            <span className="visually-hidden">Rename </span>
            <strong title={snapshot.device.name}>
              {snapshot.device.name}
              <span className="name-separator">, </span>
            </strong>
            <small>{paused ? "Paused" : platformLabel(snapshot.device.platform)}</small>
          </span>
          <Pencil size={12} className="local-device__edit" aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}

export function AppFrame({
  first = null,
}: {
  /** The core's snapshot when the page has it before its first frame. */
  first?: AppSnapshot | null;
} = {}) {
  const [view, setViewState] = useState<AppSnapshot | null>(first);
  const viewRef = useRef<AppSnapshot | null>(first);
  const [page, setPage] = useState<Page>("home");
  const [busyId, setBusyId] = useState<string | null>(null);
  const [openRequest, setOpenRequest] = useState<JoinRequest | null>(null);
  const [renameGroupOpen, setRenameGroupOpen] = useState(false);
  const [renameDeviceOpen, setRenameDeviceOpen] = useState(false);
  const [pendingRemoval, setPendingRemoval] = useState<GroupMember | null>(null);
  const [leaveOpen, setLeaveOpen] = useState(false);
  const [toast, setToast] = useState<ToastState | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  // The error slot as the last snapshot from the core held it (undefined before the first).
  const lastError = useRef<string | null | undefined>(undefined);

  const setView = useCallback((next: AppSnapshot | null) => {
    viewRef.current = next;
    setViewState(next);
  }, []);

  const showToast = useCallback((message: string, type: ToastState["type"] = "success") => {
    if (toastTimer.current) clearTimeout(toastTimer.current);
    setToast({ message, type });
    toastTimer.current = setTimeout(() => {
      toastTimer.current = null;
      setToast(null);
    }, TOAST_MS);
  }, []);

  const closeToast = useCallback(() => {
    if (toastTimer.current) clearTimeout(toastTimer.current);
    toastTimer.current = null;
    setToast(null);
  }, []);

  // Most polls and snapshot events find nothing new: only one that does renders the page.
  // A copy refused while the window is shown is told in a toast as well.
  const takeSnapshot = useCallback(
    (snapshot: AppSnapshot) => {
      const refused = newCopyRefusal(lastError.current, snapshot);
      lastError.current = snapshot.runtime?.lastError ?? null;
      if (refused && document.visibilityState !== "hidden") showToast(refused, "error");
      if (!sameView(viewRef.current, snapshot)) setView(snapshot);
    },
    [setView, showToast],
  );

  const refresh = useCallback(async () => {
    try {
      const snapshot = await bridge.getSnapshot();
      if (alive.current) takeSnapshot(snapshot);
    } catch (e) {
      if (alive.current) showToast(errorText(e), "error");
    }
  }, [takeSnapshot, showToast]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    // The poll runs only while the window is shown: a hidden page does
    // nothing, and reads the core again the moment it is shown.
    let timer: ReturnType<typeof setInterval> | null = null;
    const follow = () => {
      const shown = document.visibilityState !== "hidden";
      if (!shown && timer) {
        clearInterval(timer);
        timer = null;
      } else if (shown && !timer) {
        timer = setInterval(() => void refresh(), POLL_MS);
      }
    };
    const onVisibility = () => {
      follow();
      if (document.visibilityState !== "hidden") void refresh();
    };
    if (bridge.insideShell()) {
      follow();
      document.addEventListener("visibilitychange", onVisibility);
    }
    const onFocus = () => {
      bridge.recheckPermissions().then(
        () => refresh(),
        () => undefined,
      );
    };
    window.addEventListener("focus", onFocus);
    let unlisten: bridge.Unlisten | null = null;
    let gone = false;
    void bridge
      .subscribe("snapshot", takeSnapshot)
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      });
    return () => {
      gone = true;
      alive.current = false;
      if (timer) clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
      if (toastTimer.current) clearTimeout(toastTimer.current);
      unlisten?.();
    };
  }, [refresh, takeSnapshot]);

  // The open request goes once it is no longer pending (expired, or answered
  // in the approval window); otherwise the dialog could not be left.
  useEffect(() => {
    if (openRequest && view && !(view.pendingRequests ?? []).some((r) => r.id === openRequest.id)) {
      setOpenRequest(null);
    }
  }, [view, openRequest]);

  // Pending removal follows the group, this computer and the confirmation.
  const groupId = view?.group?.id;
  const deviceId = view?.device.id;
  useEffect(() => {
    setPendingRemoval(null);
    setLeaveOpen(false);
  }, [groupId, deviceId]);
  const removal = removalTarget(view, pendingRemoval);
  useEffect(() => {
    if (pendingRemoval && !removal) setPendingRemoval(null);
  }, [pendingRemoval, removal]);

  /** Optimistic change: shown at once, put back and refreshed when the command fails. */
  const optimistic = async (next: AppSnapshot, command: () => Promise<void>) => {
    const before = viewRef.current;
    setView(next);
    try {
      await command();
    } catch (e) {
      setView(before);
      showToast(errorText(e), "error");
      // The rollback may be older than what the core now holds.
      void refresh();
    }
  };

  /** A join request to a computer, or to a group through its representative. */
  const join = async (peerId: string, groupId: string | undefined, name: string) => {
    setBusyId(peerId);
    try {
      await bridge.requestJoin(peerId, groupId);
      showToast(`Request sent to ${name}`);
    } catch (e) {
      showToast(errorText(e), "error");
    } finally {
      setBusyId(null);
    }
  };

  const answer = async (approved: boolean) => {
    const request = openRequest;
    if (!request) return;
    try {
      await bridge.respondToJoin(request.id, approved);
      setOpenRequest(null);
      showToast(approved ? `${request.fromDevice.name} was approved` : "Request denied");
    } catch (e) {
      const text = errorText(e);
      if (text === EXPIRED) setOpenRequest(null);
      showToast(text, "error");
    }
  };

  const changeSettings = (patch: SettingsPatch) => {
    const current = viewRef.current;
    if (!current) return;
    void optimistic(withSettingsPatch(current, patch), () => bridge.updateSettings(patch));
  };

  const changeGroupSettings = (patch: GroupSettingsPatch) => {
    const current = viewRef.current;
    if (!current?.group) return;
    void optimistic(withGroupSettings(current, patch, Date.now()), () => bridge.updateGroupSettings(patch));
  };

  const changeLayout = (layout: LayoutNode[]) => {
    const current = viewRef.current;
    if (!current?.group) return;
    void optimistic(withLayout(current, layout), () => bridge.updateLayout(layout));
  };

  const nameGroup = async (name: string) => {
    try {
      await bridge.renameGroup(name);
      const current = viewRef.current;
      if (current?.group) setView({ ...withGroupName(current, name), needsGroupName: false });
      showToast(`Welcome to ${name}`);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  const renameGroup = async (name: string) => {
    if (!viewRef.current?.group) return;
    try {
      await bridge.renameGroup(name);
      const current = viewRef.current;
      if (current) setView(withGroupName(current, name));
      setRenameGroupOpen(false);
      showToast(`Group renamed to ${name}`);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  const renameDevice = async (name: string) => {
    if (!viewRef.current) return;
    try {
      await bridge.renameDevice(name);
      const current = viewRef.current;
      if (current) setView(withDeviceName(current, name));
      setRenameDeviceOpen(false);
      showToast(`This computer is now ${name}`);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  // Asked first in the page's own confirmation dialog (Cancel focused).
  const leave = async () => {
    if (!viewRef.current?.group) return;
    try {
      await bridge.disconnectGroup();
      const latest = viewRef.current;
      if (latest) setView(withoutGroup(latest));
      setLeaveOpen(false);
      setPage("home");
      showToast("Disconnected from the group");
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  const removeMember = async () => {
    const current = viewRef.current;
    const member = removalTarget(current, pendingRemoval);
    if (!current?.group || !member) return;
    const memberName = member.name;
    const groupName = current.group.name;
    try {
      await bridge.removeGroupMember(member.id);
      const latest = viewRef.current;
      if (latest) setView(withoutMember(latest, member, Date.now()));
      setPendingRemoval(null);
      showToast(`${memberName} was removed from ${groupName}`);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  const requestCapability = async (capability: Capability) => {
    try {
      await bridge.requestCapability(capability.id);
      const snapshot = await bridge.getSnapshot();
      if (alive.current) setView(snapshot);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };

  const refreshPermissions = async () => {
    await bridge.recheckPermissions();
    const snapshot = await bridge.getSnapshot();
    if (alive.current) setView(snapshot);
  };

  if (!view) {
    return (
      <div className="app-loading">
        <span className="app-loading__edgegate" aria-hidden="true">
          <i />
          <b />
        </span>
        <LoaderCircle size={20} className="spin" aria-hidden="true" />
        <strong>Opening Corvane</strong>
      </div>
    );
  }

  if (!view.permissionsReady) {
    return (
      <div className="permission-gate">
        <PermissionsPage snapshot={view} locked onRequest={requestCapability} onRefresh={refreshPermissions} />
        <Toast toast={toast} onClose={closeToast} />
      </div>
    );
  }

  const group = view.group ?? null;
  const removalName = removal?.name;
  const removalGroup = group?.name;
  // The page under an open dialog is out of reach, for the keyboard and for assistive technology.
  const dialogOpen =
    openRequest !== null || view.needsGroupName || renameGroupOpen || renameDeviceOpen || removal !== null || (leaveOpen && group !== null);

  let content;
  if (page === "permissions") {
    content = <PermissionsPage snapshot={view} onRequest={requestCapability} onRefresh={refreshPermissions} />;
  } else if (page === "settings") {
    content = (
      <SettingsPage
        snapshot={view}
        onChange={changeSettings}
        onGroupChange={changeGroupSettings}
        onRemoveMember={setPendingRemoval}
        onDisconnect={() => setLeaveOpen(true)}
        onRequestCapability={(c) => void requestCapability(c)}
      />
    );
  } else if (group) {
    content = <GroupPage snapshot={view} onLayoutChange={changeLayout} onRenameGroup={() => setRenameGroupOpen(true)} />;
  } else {
    content = (
      <NearbyPage
        snapshot={view}
        busyPeerId={busyId}
        onJoinDevice={(d) => void join(d.id, undefined, d.name)}
        onJoinGroup={(g) => void join(g.representativeId, g.id, g.name)}
      />
    );
  }

  return (
    <>
      <div className="app-shell" inert={dialogOpen}>
        <Sidebar page={page} onPageChange={setPage} onlineCount={homeBadgeCount(view)} />
        <div className="app-main">
          <TopBar
            snapshot={view}
            onOpenRequests={() => setOpenRequest((view.pendingRequests ?? [])[0] ?? null)}
            onOpenSettings={() => setPage("permissions")}
            onRenameDevice={() => setRenameDeviceOpen(true)}
          />
          <div className="app-scroll">{content}</div>
        </div>
      </div>
      <ApprovalDialog
        request={openRequest}
        onApprove={() => void answer(true)}
        onDeny={() => void answer(false)}
        onDismiss={() => setOpenRequest(null)}
      />
      <GroupNameDialog open={view.needsGroupName} initialName={group?.name ?? "Quiet Orbit"} onSave={(n) => void nameGroup(n)} />
      <RenameDialog
        open={renameGroupOpen}
        title="Rename group"
        label="Group name"
        initialName={group?.name ?? ""}
        onSave={(n) => void renameGroup(n)}
        onClose={() => setRenameGroupOpen(false)}
      />
      <RenameDialog
        open={renameDeviceOpen}
        title="Rename this computer"
        label="Computer name"
        initialName={view.device.name}
        onSave={(n) => void renameDevice(n)}
        onClose={() => setRenameDeviceOpen(false)}
      />
      <ConfirmDialog
        open={removal !== null}
        title={`Remove ${removalName || "computer"}?`}
        message={`${removalName || "This computer"} will be removed from every computer in ${removalGroup || "the group"}. It can return only by asking to join again on your local network.`}
        confirmLabel="Remove from group"
        onConfirm={removeMember}
        onClose={() => setPendingRemoval(null)}
      />
      <ConfirmDialog
        open={leaveOpen && group !== null}
        title={`Disconnect ${view.device.name} from ${group?.name ?? "the group"}?`}
        message={`${view.device.name} will stop sharing with every computer in ${group?.name ?? "the group"}. It can return only by asking to join again on your local network.`}
        confirmLabel="Leave group"
        onConfirm={leave}
        onClose={() => setLeaveOpen(false)}
      />
      <Toast toast={toast} onClose={closeToast} />
    </>
  );
}
