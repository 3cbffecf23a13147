// Rules of the 5 by 5 layout grid as the editor applies them: which cells a
// node covers, whether a placement is valid, the reset arrangement and the
// drag step. Pure functions over layout records; the editor owns the state.
import type { DisplayInfo, GroupMember, LayoutNode } from "../types";

export const GRID = 5;

export const DEFAULT_DISPLAY: DisplayInfo = {
  id: "display-1",
  name: "Main display",
  offsetX: 0,
  offsetY: 0,
  width: 1920,
  height: 1080,
  primary: true,
};

export function nodeDisplays(node: LayoutNode | undefined): DisplayInfo[] {
  const displays = node?.displays;
  return displays && displays.length > 0 ? displays : [DEFAULT_DISPLAY];
}

export interface Bounds {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

export function displayBounds(displays: DisplayInfo[]): Bounds {
  return {
    minX: Math.min(...displays.map((d) => d.offsetX)),
    minY: Math.min(...displays.map((d) => d.offsetY)),
    maxX: Math.max(...displays.map((d) => d.offsetX)),
    maxY: Math.max(...displays.map((d) => d.offsetY)),
  };
}

export type Cell = readonly [number, number];

export function nodeCells(node: LayoutNode): Cell[] {
  const displays = nodeDisplays(node);
  const b = displayBounds(displays);
  return displays.map((d) => [node.x + d.offsetX - b.minX, node.y + d.offsetY - b.minY] as const);
}

export function isValidPlacement(node: LayoutNode, layout: LayoutNode[]): boolean {
  if (node.x < 0 || node.y < 0 || node.x + node.width > GRID || node.y + node.height > GRID) return false;
  const taken = new Set<string>();
  for (const other of layout) {
    if (other.deviceId === node.deviceId) continue;
    for (const [x, y] of nodeCells(other)) taken.add(`${x},${y}`);
  }
  return nodeCells(node).every(([x, y]) => !taken.has(`${x},${y}`));
}

export const ANCHORS: Cell[] = [
  [2, 2], [3, 2], [1, 2], [2, 1], [2, 3], [4, 2], [0, 2], [3, 1], [3, 3], [1, 1], [1, 3], [2, 0], [2, 4],
  [4, 1], [4, 3], [0, 1], [0, 3], [3, 0], [3, 4], [1, 0], [1, 4], [4, 0], [4, 4], [0, 0], [0, 4],
];

/** The node that puts the member's primary display (else its first) on the cell, or null off the grid. */
export function placeByPrimary(deviceId: string, displays: DisplayInfo[], cx: number, cy: number): LayoutNode | null {
  const b = displayBounds(displays);
  const ref = displays.find((d) => d.primary) ?? displays[0];
  const node: LayoutNode = {
    deviceId,
    x: cx - (ref.offsetX - b.minX),
    y: cy - (ref.offsetY - b.minY),
    width: b.maxX - b.minX + 1,
    height: b.maxY - b.minY + 1,
    displays,
  };
  if (node.x < 0 || node.y < 0 || node.x + node.width > GRID || node.y + node.height > GRID) return null;
  return node;
}

/** All 25 cells by Manhattan distance from the anchor, ties by y then x. */
export function candidateCells(anchor: Cell): Cell[] {
  const dist = ([x, y]: Cell) => Math.abs(x - anchor[0]) + Math.abs(y - anchor[1]);
  return [...ANCHORS].sort((a, b) => dist(a) - dist(b) || a[1] - b[1] || a[0] - b[0]);
}

/** The reset arrangement, or the layout given when some member cannot be placed. */
export function resetLayout(members: GroupMember[], layout: LayoutNode[]): LayoutNode[] {
  const result: LayoutNode[] = [];
  members.forEach((member, i) => {
    const displays = nodeDisplays(layout.find((n) => n.deviceId === member.id));
    for (const [cx, cy] of candidateCells(ANCHORS[Math.min(i, ANCHORS.length - 1)])) {
      const node = placeByPrimary(member.id, displays, cx, cy);
      if (node && isValidPlacement(node, result)) {
        result.push(node);
        break;
      }
    }
  });
  return result.length === members.length ? result : layout;
}

/** One cell's step of a node by keyboard: the layout with it moved, or unchanged when the cell is off the grid or taken. */
export function stepBy(layout: LayoutNode[], deviceId: string, dx: number, dy: number): LayoutNode[] {
  const index = layout.findIndex((n) => n.deviceId === deviceId);
  if (index < 0) return layout;
  const candidate: LayoutNode = { ...layout[index], x: layout[index].x + dx, y: layout[index].y + dy };
  if (!isValidPlacement(candidate, layout)) return layout;
  const next = layout.slice();
  next[index] = candidate;
  return next;
}

export interface Drag {
  deviceId: string;
  startClientX: number;
  startClientY: number;
  startX: number;
  startY: number;
}

const roundHalfUp = (v: number) => Math.floor(v + 0.5);
const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** One pointer move of a drag: the working layout with the node moved, or unchanged when the move is not valid. */
export function dragTo(
  working: LayoutNode[],
  drag: Drag,
  clientX: number,
  clientY: number,
  canvasWidth: number,
  canvasHeight: number,
): LayoutNode[] {
  const index = working.findIndex((n) => n.deviceId === drag.deviceId);
  if (index < 0 || canvasWidth <= 0 || canvasHeight <= 0) return working;
  const node = working[index];
  const dx = roundHalfUp((clientX - drag.startClientX) / (canvasWidth / GRID));
  const dy = roundHalfUp((clientY - drag.startClientY) / (canvasHeight / GRID));
  const candidate: LayoutNode = {
    ...node,
    x: clamp(drag.startX + dx, 0, GRID - node.width),
    y: clamp(drag.startY + dy, 0, GRID - node.height),
  };
  if (candidate.x === node.x && candidate.y === node.y) return working;
  if (!isValidPlacement(candidate, working)) return working;
  const next = working.slice();
  next[index] = candidate;
  return next;
}
