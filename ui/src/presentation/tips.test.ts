import { describe, expect, it } from "vitest";

import { tipPlacement } from "./tips";

describe("tip placement", () => {
  // A 32 px button at `left` and `top` in a window of 1100 × 760, or in a pane that clips.
  const at = (left: number, top: number, bounds = { left: 0, right: 1100, bottom: 760 }) =>
    tipPlacement({ left, right: left + 32, bottom: top + 32 }, bounds);
  it.each([
    ["in the middle", 500, 300, { x: "centre", y: "below" }],
    ["at the left edge", 4, 300, { x: "start", y: "below" }],
    ["at the right edge (the app bar's buttons)", 1060, 6, { x: "end", y: "below" }],
    ["at the foot (the composer's tools)", 500, 710, { x: "centre", y: "above" }],
    ["in the lower right corner", 1060, 710, { x: "end", y: "above" }],
    ["just far enough from the right edge", 1100 - 4 - 110 - 16, 300, { x: "centre", y: "below" }],
    ["one pixel closer", 1100 - 4 - 110 - 15, 300, { x: "end", y: "below" }],
    ["at the right edge of a pane that clips (the composer beside the inspector)", 900, 300, { x: "end", y: "below" }, { left: 264, right: 990, bottom: 760 }],
    ["at the left edge of that pane", 270, 300, { x: "start", y: "below" }, { left: 264, right: 990, bottom: 760 }],
  ])("%s", (_where, left, top, placement, bounds?: { left: number; right: number; bottom: number }) => {
    expect(at(left, top, bounds)).toEqual(placement);
  });
});
