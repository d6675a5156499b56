// A scrolling list that renders only the rows in view once it holds more than a screen's worth;
// shorter lists render plainly. Rows may differ in height (they are measured as they appear).
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";

// Above this many rows the list is virtual; below, every row fits in about one screen.
export const PLAIN_LIST_LIMIT = 40;

type LongListProps<T> = {
  items: T[];
  itemKey: (item: T, index: number) => string;
  renderItem: (item: T, index: number) => ReactNode;
  estimateSize: number;
  className: string;
  label?: string;
  // When this value changes the list scrolls to its end (a chat feed after new messages).
  endKey?: unknown;
};

export function LongList<T>({ items, itemKey, renderItem, estimateSize, className, label, endKey }: LongListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = items.length > PLAIN_LIST_LIMIT;
  const virtualizer = useVirtualizer({
    count: virtual ? items.length : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => estimateSize,
    getItemKey: (index) => itemKey(items[index], index),
    overscan: 8,
  });

  const first = useRef(true);
  useLayoutEffect(() => {
    if (endKey === undefined || items.length === 0) return;
    const element = scroller.current;
    if (!element) return;
    const behavior = first.current ? "auto" : "smooth";
    first.current = false;
    if (virtual) virtualizer.scrollToIndex(items.length - 1, { align: "end" });
    else element.scrollTo?.({ top: element.scrollHeight, behavior });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [endKey]);

  if (!virtual) {
    return (
      <div className={className} ref={scroller} role="list" aria-label={label}>
        {items.map((item, index) => (
          <div role="listitem" className="long-list-row" key={itemKey(item, index)}>
            {renderItem(item, index)}
          </div>
        ))}
      </div>
    );
  }

  return (
    <div className={`${className} long-list`} ref={scroller} role="list" aria-label={label}>
      <div style={{ height: virtualizer.getTotalSize(), position: "relative", width: "100%" }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            role="listitem"
            className="long-list-row"
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${row.start}px)` }}
          >
            {renderItem(items[row.index], row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
