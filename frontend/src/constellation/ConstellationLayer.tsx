// Where the Constellation view appears over the main window; its code loads the
// first time it opens.
import { lazy, Suspense } from "react";
import { useConstellationSeeds } from "./constellation";

const ConstellationView = lazy(() => import("./ConstellationView"));

export function ConstellationLayer() {
  const seeds = useConstellationSeeds();
  if (!seeds) return null;
  return (
    <Suspense fallback={null}>
      <ConstellationView key={seeds.join(",")} seeds={seeds} />
    </Suspense>
  );
}
