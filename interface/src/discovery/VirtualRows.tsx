// A scrolling box that renders only the rows in view, each `rowHeight` pixels high (the rows'
// own CSS gives them that height; `renderRow` gets each row's offset for `placeAt`).
import { useCallback, useEffect, useRef, type CSSProperties, type ReactNode } from "react";

// Where a row of a virtual list sits: its offset from the list's top.
export const placeAt = (top: number): CSSProperties => ({ transform: `translateY(${top}px)` });
import { useVirtualizer } from "@tanstack/react-virtual";

type Props = {
  count: number;
  rowHeight: number;
  className: string;
  label?: string;
  renderRow: (index: number, top: number) => ReactNode;
  // Called when the box is scrolled (or filled) to within `nearEndPx` of its bottom.
  onNearEnd?: () => void;
  nearEndPx?: number;
  before?: ReactNode;
  after?: ReactNode;
};

export function VirtualRows({ count, rowHeight, className, label, renderRow, onNearEnd, nearEndPx = 0, before, after }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => box.current,
    estimateSize: () => rowHeight,
    overscan: 8,
  });
  const checkEnd = useCallback(() => {
    const el = box.current;
    if (el && onNearEnd && el.scrollHeight - el.scrollTop - el.clientHeight <= nearEndPx) onNearEnd();
  }, [onNearEnd, nearEndPx]);
  // Rows that leave the box short of its end ask for more at once.
  useEffect(checkEnd, [count, checkEnd]);
  return (
    <div className={className} ref={box} onScroll={onNearEnd ? checkEnd : undefined} data-testid={label}>
      {before}
      <div className="virtual-rows" role="rowgroup" aria-label={label} style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer
          .getVirtualItems()
          .map((item) => renderRow(item.index, item.start))}
      </div>
      {after}
    </div>
  );
}
