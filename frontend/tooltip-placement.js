// Where the one floating hint box goes: beside its "i" icon, inside the window with a
// 12 px margin, and above the icon when there is no room below.

const MARGIN = 12;

// Left offsets from the icon per hint; the Office Safe Mode hint sits further right and
// a little closer below its icon, clear of the mode buttons beside it.
const PLACEMENT = {
  targetRange: { offset: 28, gap: 12 },
  officeSafeMode: { offset: 64, gap: 10 },
  default: { offset: 16, gap: 12 },
};

export function tooltipPosition({ icon, box, viewport, kind }) {
  const { offset, gap } = PLACEMENT[kind] ?? PLACEMENT.default;
  let left = icon.left + offset;
  left = Math.min(left, viewport.width - MARGIN - box.width);
  left = Math.max(MARGIN, left);
  let top = icon.bottom + gap;
  if (top + box.height > viewport.height - MARGIN) {
    top = Math.max(MARGIN, icon.top - gap - box.height);
  }
  return { left, top };
}
