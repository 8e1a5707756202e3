// Which interface this page shows, chosen from the query of its address. The bar is
// tested before the tray, so an address carrying both gets the capture bar.
export type Role =
  | { kind: "bar" }
  | { kind: "tray" }
  | { kind: "viewer"; id: number }
  | { kind: "main" };

export function selectRole(search: string): Role {
  const q = new URLSearchParams(search);
  if (q.has("bar")) return { kind: "bar" };
  if (q.has("tray")) return { kind: "tray" };
  const viewer = q.get("viewer");
  // A query that is not a number still opens a viewer, for an item that cannot be
  // found.
  if (viewer !== null && viewer !== "") return { kind: "viewer", id: Number(viewer) };
  return { kind: "main" };
}

export const ROLE_CLASS: Partial<Record<Role["kind"], string>> = {
  bar: "bar-window",
  tray: "tray-window",
};
