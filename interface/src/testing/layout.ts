// jsdom lays nothing out, so virtualised lists would render no rows. This gives every element a
// visible box of `height` pixels and a content height made of its children's set heights, and
// lets tests scroll a box by setting `scrollTop` and firing "scroll".
export function withLayout(height = 600, width = 1000): () => void {
  const proto = HTMLElement.prototype;
  const saved = ["clientHeight", "clientWidth", "scrollHeight", "scrollTop"].map(
    (name) => [name, Object.getOwnPropertyDescriptor(proto, name) ?? Object.getOwnPropertyDescriptor(Element.prototype, name)] as const,
  );
  const tops = new WeakMap<Element, number>();
  Object.defineProperty(proto, "clientHeight", { configurable: true, get: () => height });
  Object.defineProperty(proto, "clientWidth", { configurable: true, get: () => width });
  Object.defineProperty(proto, "scrollHeight", {
    configurable: true,
    get(this: HTMLElement) {
      let total = 0;
      for (const child of Array.from(this.children)) total += parseFloat((child as HTMLElement).style?.height) || 0;
      return total;
    },
  });
  Object.defineProperty(proto, "scrollTop", {
    configurable: true,
    get(this: HTMLElement) {
      return tops.get(this) ?? 0;
    },
    set(this: HTMLElement, value: number) {
      tops.set(this, value);
    },
  });
  return () => {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(proto, name, descriptor);
      else delete (proto as unknown as Record<string, unknown>)[name];
    }
  };
}
