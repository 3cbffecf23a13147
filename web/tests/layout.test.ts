import { describe, expect, it } from "vitest";
import { candidateCells, dragTo, isValidPlacement, nodeCells, resetLayout, stepBy, type Drag } from "../src/logic/layout";
import { previewSnapshot, startPreview } from "../src/preview";
import type { GroupMember, LayoutNode } from "../src/types";

startPreview("");
const group = previewSnapshot().group!;
const at = (layout: LayoutNode[], id: string) => {
  const n = layout.find((x) => x.deviceId === id)!;
  return [n.x, n.y];
};
const member = (id: string): GroupMember => ({ id, name: id, platform: "linux", publicKey: id, online: true, paused: false });

// A 100 by 100 canvas: one cell is 20 by 20 pixels.
const drag = (id: string, dx: number, dy: number, layout = group.layout) => {
  const n = layout.find((x) => x.deviceId === id)!;
  const d: Drag = { deviceId: id, startClientX: 50, startClientY: 50, startX: n.x, startY: n.y };
  return dragTo(layout, d, 50 + dx, 50 + dy, 100, 100);
};

describe("layout cells and placement", () => {
  it("places displays by their offsets, a display with offset -1 in the left cell", () => {
    const studio = group.layout.find((n) => n.deviceId === "studio-main")!;
    expect(nodeCells(studio)).toEqual([
      [1, 2],
      [2, 2],
    ]);
  });

  it("refuses cells of other computers and positions off the grid", () => {
    const studio = group.layout.find((n) => n.deviceId === "studio-main")!;
    expect(isValidPlacement(studio, group.layout)).toBe(true);
    expect(isValidPlacement({ ...studio, x: 2 }, group.layout)).toBe(false); // onto workshop-linux at (3,2)
    expect(isValidPlacement({ ...studio, x: 4 }, [])).toBe(false); // two cells wide from x 4
    expect(isValidPlacement({ ...studio, y: -1 }, [])).toBe(false);
  });
});

describe("dragging a computer", () => {
  it.each([
    { what: "right onto an occupied cell stays", id: "studio-main", dx: 20, dy: 0, want: [1, 2] },
    { what: "left by one cell", id: "studio-main", dx: -20, dy: 0, want: [0, 2] },
    { what: "far left is clamped at the edge", id: "studio-main", dx: -200, dy: 0, want: [0, 2] },
    { what: "far down is clamped at the bottom row", id: "macbook-air", dx: 0, dy: 500, want: [1, 4] },
    { what: "half a cell right moves one cell", id: "workshop-linux", dx: 10, dy: 0, want: [4, 2] },
    { what: "half a cell down moves one cell", id: "workshop-linux", dx: 0, dy: 10, want: [3, 3] },
    { what: "half a cell left does not move", id: "workshop-linux", dx: -10, dy: 0, want: [3, 2] },
    { what: "half a cell up does not move", id: "workshop-linux", dx: 0, dy: -10, want: [3, 2] },
  ])("$what", ({ id, dx, dy, want }) => {
    expect(at(drag(id, dx, dy), id)).toEqual(want);
  });

  it("keeps the last valid position when the pointer goes on over an occupied cell", () => {
    const one = drag("macbook-air", 0, -20); // (1,1) -> (1,0)
    expect(at(one, "macbook-air")).toEqual([1, 0]);
    // From the same start, one cell down would land on studio-main's left display at (1,2).
    const n = group.layout.find((x) => x.deviceId === "macbook-air")!;
    const d: Drag = { deviceId: "macbook-air", startClientX: 50, startClientY: 50, startX: n.x, startY: n.y };
    expect(at(dragTo(one, d, 50, 70, 100, 100), "macbook-air")).toEqual([1, 0]);
  });

  it("leaves the other computers where they are", () => {
    const moved = drag("studio-main", -20, 0);
    expect(at(moved, "macbook-air")).toEqual([1, 1]);
    expect(at(moved, "workshop-linux")).toEqual([3, 2]);
  });
});

describe("reset", () => {
  it("orders candidates by distance from the anchor, then by y, then by x", () => {
    expect(candidateCells([3, 2]).slice(0, 8)).toEqual([
      [3, 2], [3, 1], [2, 2], [4, 2], [3, 3], [3, 0], [2, 1], [4, 1],
    ]);
  });

  it("arranges the sample group around the centre by primary displays", () => {
    const next = resetLayout(group.members, group.layout);
    expect(at(next, "studio-main")).toEqual([1, 2]);
    expect(at(next, "macbook-air")).toEqual([3, 2]);
    expect(at(next, "workshop-linux")).toEqual([1, 1]);
    expect(next.map((n) => n.deviceId)).toEqual(["studio-main", "macbook-air", "workshop-linux"]);
  });

  it("gives members without a node the default display", () => {
    const next = resetLayout([member("a")], []);
    expect(next).toEqual([
      expect.objectContaining({ deviceId: "a", x: 2, y: 2, width: 1, height: 1, displays: [expect.objectContaining({ id: "display-1", primary: true })] }),
    ]);
  });

  it("fills the grid with 25 computers and changes nothing when one more does not fit", () => {
    const members = Array.from({ length: 26 }, (_, i) => member(`m${i}`));
    const full = resetLayout(members.slice(0, 25), []);
    expect(new Set(full.flatMap(nodeCells).map(([x, y]) => `${x},${y}`)).size).toBe(25);
    const given: LayoutNode[] = [{ deviceId: "m0", x: 0, y: 0, width: 1, height: 1, displays: [] }];
    expect(resetLayout(members, given)).toBe(given);
  });

  it("changes nothing when a member's displays cannot be placed anywhere", () => {
    const wide: LayoutNode = {
      deviceId: "a", x: 0, y: 0, width: 6, height: 1,
      displays: Array.from({ length: 6 }, (_, i) => ({ id: `d${i}`, name: "", offsetX: i, offsetY: 0, width: 1, height: 1, primary: i === 0 })),
    };
    expect(resetLayout([member("a")], [wide])).toEqual([wide]);
  });
});

describe("a step by keyboard", () => {
  const right = stepBy(group.layout, "workshop-linux", 1, 0);
  it.each([
    ["into a free cell", "macbook-air", 0, -1, group.layout, [1, 0]],
    ["into another computer's cell", "macbook-air", 0, 1, group.layout, [1, 1]],
    ["a computer of two displays, both cells free", "studio-main", -1, 0, group.layout, [0, 2]],
    ["onto the other display's computer", "workshop-linux", -1, 0, group.layout, [3, 2]],
    ["to the last column", "workshop-linux", 1, 0, group.layout, [4, 2]],
    ["off the grid", "workshop-linux", 1, 0, right, [4, 2]],
  ])("%s", (_, id, dx, dy, layout, cell) => {
    const next = stepBy(layout, id, dx, dy);
    expect(at(next, id)).toEqual(cell);
    if (next === layout) return;
    expect(next.filter((n) => n.deviceId !== id)).toEqual(layout.filter((n) => n.deviceId !== id));
  });

  it("leaves the layout itself when nothing moves", () => {
    expect(stepBy(group.layout, "macbook-air", 0, 1)).toBe(group.layout);
    expect(stepBy(group.layout, "nobody", 1, 0)).toBe(group.layout);
  });
});
