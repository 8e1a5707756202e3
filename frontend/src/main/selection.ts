// What a click does to the selection: a plain click selects the item alone, a
// Command (or Ctrl) click toggles it, a Shift click selects the range from the
// anchor. The anchor is an index into the shown items.
export interface Selection {
  ids: Set<number>;
  anchor: number | null;
}

export interface Mods {
  toggle: boolean; // Command or Ctrl
  range: boolean; // Shift
}

export function clickSelect(ids: readonly number[], prev: ReadonlySet<number>, anchor: number | null, index: number, mods: Mods): Selection {
  const id = ids[index];
  if (mods.range && anchor != null && anchor >= 0 && anchor < ids.length) {
    const [a, b] = anchor <= index ? [anchor, index] : [index, anchor];
    const next = mods.toggle ? new Set(prev) : new Set<number>();
    for (let i = a; i <= b; i++) next.add(ids[i]);
    return { ids: next, anchor };
  }
  if (mods.toggle) {
    const next = new Set(prev);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return { ids: next, anchor: index };
  }
  return { ids: new Set([id]), anchor: index };
}

// The ids a drag of this item carries: the whole selection when the item is
// selected, else the item alone; as comma-separated text.
export function dragIds(itemId: number, selection: ReadonlySet<number>, order: readonly number[]): number[] {
  if (!selection.has(itemId)) return [itemId];
  return order.filter((id) => selection.has(id));
}

export function parseDragIds(text: string): number[] {
  return text
    .split(",")
    .map((t) => Number(t.trim()))
    .filter((n) => Number.isInteger(n) && n > 0);
}
