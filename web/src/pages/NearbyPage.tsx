import type { ReactNode } from "react";
import { ArrowRight, LoaderCircle, Network, Plus, Users } from "lucide-react";
import { DeviceGlyph, PageHeader } from "../components/shared";
import { platformLabel } from "../logic/text";
import { nearbyRows } from "../logic/viewState";
import type { AppSnapshot, NearbyDevice, NearbyGroup } from "../types";

export function groupLine(group: NearbyGroup): string {
  let line = `${group.onlineMembers} online · ${group.memberNames.slice(0, 2).join(", ")}`;
  if (group.totalMembers > 2) line += ` +${group.totalMembers - 2}`;
  return line;
}

export function deviceLine(device: NearbyDevice): string {
  const latency = typeof device.latencyMs === "number" ? ` · ${device.latencyMs} ms` : "";
  return `${platformLabel(device.platform)}${latency} · Ready`;
}

function DiscoveryCard({
  group,
  visual,
  name,
  line,
  end,
  busy,
  onJoin,
}: {
  group: boolean;
  visual: ReactNode;
  name: string;
  line: string;
  end: ReactNode;
  busy: boolean;
  onJoin: () => void;
}) {
  return (
    <button type="button" className={group ? "discovery-card discovery-card--group" : "discovery-card"} disabled={busy} onClick={onJoin}>
      {visual}
      <span className="discovery-card__body">
        <strong>{name}</strong>
        <small>{line}</small>
      </span>
      <span className="discovery-card__meta">
        {busy ? <LoaderCircle size={18} className="spin" aria-hidden="true" /> : end}
      </span>
    </button>
  );
}

export function NearbyPage({
  snapshot,
  busyPeerId,
  onJoinDevice,
  onJoinGroup,
}: {
  snapshot: AppSnapshot;
  busyPeerId: string | null;
  onJoinDevice: (device: NearbyDevice) => void;
  onJoinGroup: (group: NearbyGroup) => void;
}) {
  const { groups, loners } = nearbyRows(snapshot);
  return (
    <main className="page discovery-page">
      <PageHeader
        title="Nearby"
        description="Choose a computer or group to send an approval request."
        actions={
          <span className="scan-status">
            <Network size={13} aria-hidden="true" />
            Scanning
            <b />
          </span>
        }
      />
      <section className="nearby-section panel">
        {groups.length + loners.length > 0 ? (
          <div className="nearby-list">
            {groups.map((g) => (
              <DiscoveryCard
                key={`group:${g.id}`}
                group
                visual={
                  <span className="discovery-card__visual">
                    <Users size={18} aria-hidden="true" />
                  </span>
                }
                name={g.name}
                line={groupLine(g)}
                end={<ArrowRight size={18} aria-hidden="true" />}
                busy={busyPeerId === g.representativeId}
                onJoin={() => onJoinGroup(g)}
              />
            ))}
            {loners.map((d) => (
              <DiscoveryCard
                key={`device:${d.id}`}
                group={false}
                visual={<DeviceGlyph platform={d.platform} size="lg" />}
                name={d.name}
                line={deviceLine(d)}
                end={<Plus size={18} aria-hidden="true" />}
                busy={busyPeerId === d.id}
                onJoin={() => onJoinDevice(d)}
              />
            ))}
          </div>
        ) : (
          <div className="empty-discovery">
            <span className="empty-discovery__rings" aria-hidden="true">
              <span />
              <span />
              <span />
            </span>
            <h3>Listening for Corvane</h3>
            <p>Open the app on another computer connected to this network. It will appear here automatically.</p>
          </div>
        )}
      </section>
    </main>
  );
}
