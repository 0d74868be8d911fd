import { test } from "node:test";
import assert from "node:assert/strict";

import { tooltipPosition } from "../tooltip-placement.js";

test("hint placement beside, below or above the icon, inside the window", () => {
  const viewport = { width: 1000, height: 700 };
  const box = { width: 300, height: 80 };
  const icon = (left, top) => ({ left, top, bottom: top + 16 });
  const cases = [
    // [what, icon, kind, expected]
    ["target range hint", icon(100, 100), "targetRange", { left: 128, top: 128 }],
    ["office safe hint", icon(100, 100), "officeSafeMode", { left: 164, top: 126 }],
    ["any other hint", icon(100, 100), undefined, { left: 116, top: 128 }],
    ["kept off the right edge", icon(900, 100), "targetRange", { left: 688, top: 128 }],
    ["kept off the left edge", icon(-50, 100), undefined, { left: 12, top: 128 }],
    ["no room below: above at the same distance", icon(100, 600), "targetRange", { left: 128, top: 508 }],
    ["exactly 12 px from the bottom still fits", icon(100, 580), "targetRange", { left: 128, top: 608 }],
    ["never closer than 12 px to the top", icon(100, 40), "targetRange",
      { left: 128, top: 68 }],
  ];
  for (const [what, at, kind, expected] of cases) {
    assert.deepEqual(tooltipPosition({ icon: at, box, viewport, kind }), expected, what);
  }
  const tall = { width: 300, height: 690 };
  assert.deepEqual(tooltipPosition({ icon: icon(100, 300), box: tall, viewport, kind: "targetRange" }),
    { left: 128, top: 12 }, "a box taller than the room on either side sticks to the top margin");
});
