import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { Move, Pencil, RotateCcw } from "lucide-react";
import { PageHeader } from "../components/shared";
import { displayBounds, dragTo, GRID, nodeDisplays, resetLayout, stepBy, type Drag } from "../logic/layout";
import { pathLabel, platformLabel } from "../logic/text";
import type { AppSnapshot, ConnectionPath, DeviceIdentity, GroupMember, GroupState, LayoutNode } from "../types";

export function groupDescription(group: GroupState): string {
  const online = group.members.filter((m) => m.online);
  const paused = online.filter((m) => m.paused).length;
  if (paused > 0) return `${online.length - paused} sharing · ${paused} paused`;
  return `${online.length} of ${group.members.length} computers online`;
}

type Status = "sharing" | "paused" | "offline";

function memberStatus(member: GroupMember): Status {
  if (!member.online) return "offline";
  return member.paused ? "paused" : "sharing";
}

const STATUS_LABEL: Record<Status, string> = { sharing: "Sharing", paused: "Paused", offline: "Offline" };

// The display holding the computer's name comes first in the tile's text;
// where each is drawn does not depend on the order.
function primaryFirst<T extends { primary: boolean }>(displays: T[]): T[] {
  return [...displays.filter((d) => d.primary), ...displays.filter((d) => !d.primary)];
}

export function memberTileLine(member: GroupMember, isLocal: boolean, path: ConnectionPath | undefined): string {
  if (!member.online) return "Offline";
  if (member.paused) return "Paused";
  if (isLocal) return "This computer";
  const label = pathLabel(path);
  return label ? `${platformLabel(member.platform)} · ${label}` : platformLabel(member.platform);
}

/** Read between two parts of a name (see `.name-separator`). */
const Separator = () => <span className="name-separator">, </span>;

const pct = (v: number) => `${v}%`;

const ARROWS: Record<string, [number, number]> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
};

export function LayoutEditor({
  localDevice,
  members,
  layout,
  connectionPaths,
  onChange,
}: {
  localDevice: DeviceIdentity;
  members: GroupMember[];
  layout: LayoutNode[];
  connectionPaths: Record<string, ConnectionPath>;
  onChange: (layout: LayoutNode[]) => void;
}) {
  const [working, setWorking] = useState(layout);
  const [drag, setDragState] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const setDrag = (d: Drag | null) => {
    dragRef.current = d;
    setDragState(d);
  };
  const workingRef = useRef(working);
  workingRef.current = working;
  const canvas = useRef<HTMLDivElement>(null);

  // Follows the layout given except while a drag is under way.
  useEffect(() => {
    if (!drag) setWorking(layout);
  }, [layout, drag]);

  const byId = new Map(members.map((m) => [m.id, m]));

  const start = (e: ReactPointerEvent<HTMLButtonElement>, node: LayoutNode) => {
    e.preventDefault();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    setWorking(layout);
    workingRef.current = layout;
    const given = layout.find((n) => n.deviceId === node.deviceId) ?? node;
    setDrag({ deviceId: node.deviceId, startClientX: e.clientX, startClientY: e.clientY, startX: given.x, startY: given.y });
  };

  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    const current = dragRef.current;
    if (!current || !canvas.current) return;
    const rect = canvas.current.getBoundingClientRect();
    const next = dragTo(workingRef.current, current, e.clientX, e.clientY, rect.width, rect.height);
    if (next !== workingRef.current) {
      workingRef.current = next;
      setWorking(next);
    }
  };

  const end = () => {
    if (!dragRef.current) return;
    setDrag(null);
    onChange(workingRef.current);
  };

  // The arrow keys move the focused computer a cell at a time, each step saved as a drop is.
  const step = (e: ReactKeyboardEvent<HTMLButtonElement>, deviceId: string) => {
    const by = ARROWS[e.key];
    if (!by || dragRef.current) return;
    e.preventDefault();
    const next = stepBy(workingRef.current, deviceId, by[0], by[1]);
    if (next === workingRef.current) return;
    workingRef.current = next;
    setWorking(next);
    onChange(next);
  };

  const reset = () => {
    const next = resetLayout(members, layout);
    setWorking(next);
    onChange(next);
  };

  return (
    <div className="layout-wrap">
      <div className="layout-toolbar">
        <span>
          <Move size={14} aria-hidden="true" /> Drag computers to match your desk
        </span>
        <button type="button" onClick={reset}>
          <RotateCcw size={14} aria-hidden="true" /> Reset
        </button>
      </div>
      <div
        ref={canvas}
        className="layout-canvas is-editable"
        aria-label="Computer and monitor layout"
        onPointerMove={move}
        onPointerUp={end}
        onPointerCancel={end}
      >
        <div className="layout-canvas__grid" aria-hidden="true">
          {Array.from({ length: GRID * GRID }, (_, i) => (
            <span key={i} />
          ))}
        </div>
        {working.map((node) => {
          const member = byId.get(node.deviceId);
          if (!member) return null;
          const status = memberStatus(member);
          const isLocal = member.id === localDevice.id;
          const classes = ["layout-device", isLocal ? "is-local" : "", member.online ? "is-online" : "is-offline"];
          if (status === "paused") classes.push("is-paused");
          if (drag?.deviceId === node.deviceId) classes.push("is-dragging");
          const displays = nodeDisplays(node);
          const b = displayBounds(displays);
          const line = memberTileLine(member, isLocal, connectionPaths[member.id]);
          // Its state is read last, unless the line says it already.
          const readStatus = STATUS_LABEL[status] !== line;
          const others = displays.filter((d) => !d.primary);
          return (
            <button
              key={node.deviceId}
              type="button"
              className={classes.filter(Boolean).join(" ")}
              style={{
                left: pct((node.x / GRID) * 100),
                top: pct((node.y / GRID) * 100),
                width: pct((node.width / GRID) * 100),
                height: pct((node.height / GRID) * 100),
              }}
              data-grid-x={node.x}
              data-grid-y={node.y}
              data-status={status}
              onPointerDown={(e) => start(e, node)}
              onKeyDown={(e) => step(e, node.deviceId)}
              aria-keyshortcuts="ArrowLeft ArrowRight ArrowUp ArrowDown"
            >
              {/* Named by what it shows, after "Move", its parts apart: "Move Studio, Linux · LAN, Sharing". */}
              <span className="visually-hidden">Move </span>
              {primaryFirst(displays).map((d) => (
                <span
                  key={d.id}
                  className={d.primary ? "monitor-tile is-primary" : "monitor-tile"}
                  title={`${d.name} · ${d.width} × ${d.height}`}
                  data-grid-x={node.x + d.offsetX - b.minX}
                  data-grid-y={node.y + d.offsetY - b.minY}
                  style={{
                    left: pct(((d.offsetX - b.minX) / node.width) * 100),
                    top: pct(((d.offsetY - b.minY) / node.height) * 100),
                    width: pct(100 / node.width),
                    height: pct(100 / node.height),
                  }}
                >
                  <span className="monitor-tile__screen">
                    {d.primary ? (
                      <span className="monitor-tile__device">
                        <span className="monitor-tile__name-row">
                          <i className="monitor-tile__status" aria-hidden="true" />
                          <strong title={member.name}>
                            {member.name}
                            <Separator />
                          </strong>
                        </span>
                        <small>
                          {line}
                          {(others.length > 0 || readStatus) && <Separator />}
                        </small>
                      </span>
                    ) : (
                      <span className="monitor-tile__display-name">
                        {d.name}
                        {(others.indexOf(d) < others.length - 1 || readStatus) && <Separator />}
                      </span>
                    )}
                  </span>
                </span>
              ))}
              {readStatus && <span className="visually-hidden">{STATUS_LABEL[status]}</span>}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function GroupPage({
  snapshot,
  onLayoutChange,
  onRenameGroup,
}: {
  snapshot: AppSnapshot;
  onLayoutChange: (layout: LayoutNode[]) => void;
  onRenameGroup: () => void;
}) {
  const group = snapshot.group!;
  return (
    <main className="page group-page">
      <PageHeader
        title={group.name}
        titleAction={
          <button type="button" className="group-title__edit" aria-label={`Rename ${group.name}`} onClick={onRenameGroup}>
            <Pencil size={13} aria-hidden="true" />
          </button>
        }
        description={groupDescription(group)}
      />
      <article className="panel workspace-layout">
        <LayoutEditor
          localDevice={snapshot.device}
          members={group.members}
          layout={group.layout}
          connectionPaths={snapshot.runtime.peerConnectionPaths ?? {}}
          onChange={onLayoutChange}
        />
      </article>
    </main>
  );
}
