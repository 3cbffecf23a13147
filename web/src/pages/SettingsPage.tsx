import type { ReactNode } from "react";
import { CirclePause, Cloud, LogOut, Monitor, Power, ShieldAlert, Sparkles, UserMinus, Users } from "lucide-react";
import { DeviceGlyph, PageHeader, Switch } from "../components/shared";
import { accessTexts, fallbackText, needsX11Session, pathLabel, platformLabel, previewText } from "../logic/text";
import type { AppSnapshot, Capability, GroupMember, GroupSettingsPatch, SettingsPatch, VideoQuality } from "../types";

const RELAY_WORD: Record<string, string> = { connected: "Ready", connecting: "Connecting", error: "Unavailable" };

/** The first capability the reminder points at, or none. */
export function missingAccess(snapshot: AppSnapshot): Capability | undefined {
  return snapshot.capabilities.find(
    (c) =>
      c.status !== "ready" &&
      (c.id === "inputCapture" ||
        c.id === "inputInjection" ||
        (c.id === "screenCapture" && snapshot.settings.remoteViewEnabled)),
  );
}

export function memberStateText(member: GroupMember, path: string | undefined): string {
  if (!member.online) return "Offline";
  if (member.paused) return "Paused";
  const label = pathLabel(path);
  return label === "LAN" || label === "Encrypted relay" ? label : "Online";
}

function Heading({ icon, title, section, extra }: { icon: ReactNode; title: string; section?: boolean; extra?: ReactNode }) {
  return (
    <div className={section ? "settings-card__heading settings-card__heading--section" : "settings-card__heading"}>
      {icon}
      <span>{title}</span>
      {extra}
    </div>
  );
}

function SettingRow({
  icon,
  title,
  detail,
  value,
  enabled = true,
  onChange,
}: {
  icon: ReactNode;
  title: string;
  detail?: string;
  value: boolean;
  enabled?: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <label className={enabled ? "setting-row" : "setting-row is-disabled"}>
      <span className="setting-row__icon">{icon}</span>
      <span className="setting-row__copy">
        <strong>{title}</strong>
        {detail && <small>{detail}</small>}
      </span>
      <Switch checked={value} disabled={!enabled} label={title} onChange={onChange} />
    </label>
  );
}

export function SettingsPage({
  snapshot,
  onChange,
  onGroupChange,
  onRemoveMember,
  onDisconnect,
  onRequestCapability,
}: {
  snapshot: AppSnapshot;
  onChange: (patch: SettingsPatch) => void;
  onGroupChange: (patch: GroupSettingsPatch) => void;
  onRemoveMember: (member: GroupMember) => void;
  onDisconnect: () => void;
  onRequestCapability: (capability: Capability) => void;
}) {
  const { settings, group, runtime } = snapshot;
  const inGroup = !!group;
  const groupName = group?.name ?? "";
  const fallbackOn = group?.internet?.fallbackEnabled ?? false;
  const videoOn = fallbackOn && (group?.internet?.videoEnabled ?? false);
  const others = group?.members.filter((m) => m.id !== snapshot.device.id) ?? [];
  const paths = runtime.peerConnectionPaths ?? {};
  const missing = missingAccess(snapshot);
  const access = accessTexts(snapshot.device.platform, needsX11Session(snapshot.capabilities));
  const iconSize = 14;

  return (
    <main className="page settings-page">
      <PageHeader title="Settings" />
      <div className="panel settings-card settings-card--single">
        <Heading icon={<CirclePause size={15} aria-hidden="true" />} title="Sharing" />
        <SettingRow
          icon={<CirclePause size={iconSize} aria-hidden="true" />}
          title="Pause input sharing"
          value={settings.sharingPaused}
          onChange={(v) => onChange({ sharingPaused: v })}
        />
        <SettingRow
          icon={<Sparkles size={iconSize} aria-hidden="true" />}
          title="Clipboard edge glow"
          value={settings.showClipboardPulse}
          onChange={(v) => onChange({ showClipboardPulse: v })}
        />
        <SettingRow
          icon={<Monitor size={iconSize} aria-hidden="true" />}
          title="Full-screen remote preview"
          detail="Show the other computer here when your pointer moves onto it. Enable on the computer where you want the preview to appear."
          value={settings.remoteViewEnabled}
          onChange={(v) => onChange({ remoteViewEnabled: v, autoFullscreenRemoteView: v })}
        />
        <div className={settings.remoteViewEnabled ? "quality-row" : "quality-row is-disabled"}>
          <span className="setting-row__copy">
            <strong>Preview quality</strong>
            <small>Balanced keeps text readable while limiting LAN data.</small>
          </span>
          <select
            aria-label="Preview quality"
            disabled={!settings.remoteViewEnabled}
            value={settings.videoQuality}
            onChange={(e) => onChange({ videoQuality: e.target.value as VideoQuality })}
          >
            <option value="fastest">Data saver</option>
            <option value="balanced">Balanced</option>
            <option value="sharp">Sharp</option>
          </select>
        </div>

        <Heading
          section
          icon={<Cloud size={15} aria-hidden="true" />}
          title="Internet fallback"
          extra={
            <span className="relay-status" data-state={runtime.relayStatus}>
              <i />
              {RELAY_WORD[runtime.relayStatus] ?? "Off"}
            </span>
          }
        />
        <SettingRow
          icon={<Cloud size={iconSize} aria-hidden="true" />}
          title="Use Internet fallback"
          detail={fallbackText({
            inGroup,
            groupName,
            fallbackOn,
            relayStatus: runtime.relayStatus,
            relayError: runtime.relayError,
            relayUrl: settings.relayUrl,
          })}
          value={fallbackOn}
          enabled={inGroup}
          onChange={(v) => onGroupChange(v ? { internetFallbackEnabled: true } : { internetFallbackEnabled: false, internetVideoEnabled: false })}
        />
        <SettingRow
          icon={<Monitor size={iconSize} aria-hidden="true" />}
          title="Allow preview over the Internet"
          detail={previewText(inGroup, fallbackOn, groupName)}
          value={videoOn}
          enabled={inGroup && fallbackOn}
          onChange={(v) => onGroupChange({ internetVideoEnabled: v })}
        />

        {others.length > 0 && (
          <>
            <Heading section icon={<Users size={15} aria-hidden="true" />} title="Computers in this group" />
            {others.map((m) => (
              <div key={m.id} className="setting-row member-row" role="group" aria-label={m.name}>
                <DeviceGlyph platform={m.platform} online={m.online} paused={m.online && m.paused} size="sm" />
                <span className="setting-row__copy">
                  <strong>{m.name}</strong>
                  <small>
                    {platformLabel(m.platform)} · {memberStateText(m, paths[m.id])}
                  </small>
                </span>
                <button type="button" className="member-row__remove" onClick={() => onRemoveMember(m)}>
                  <UserMinus size={13} aria-hidden="true" /> Remove from group
                </button>
              </div>
            ))}
          </>
        )}

        <Heading section icon={<Power size={15} aria-hidden="true" />} title="App" />
        <SettingRow
          icon={<Power size={iconSize} aria-hidden="true" />}
          title="Run at startup"
          value={settings.runAtStartup}
          onChange={(v) => onChange({ runAtStartup: v })}
        />
      </div>

      {missing && (
        <div className="access-needed">
          <ShieldAlert size={18} aria-hidden="true" />
          <span>
            <strong>System access needed</strong>
            <small>{access.reminder}</small>
          </span>
          <button type="button" className="quiet-button" onClick={() => onRequestCapability(missing)}>
            {access.reminderButton}
          </button>
        </div>
      )}

      {group && (
        <div className="danger-zone">
          <span>
            <strong>Leave computer group</strong>
            <small>Disconnect this computer from {group.name}.</small>
          </span>
          <button type="button" onClick={onDisconnect}>
            <LogOut size={13} aria-hidden="true" /> Leave group
          </button>
        </div>
      )}
    </main>
  );
}
