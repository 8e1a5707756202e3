// Makes a generated library that the desktop window can open: a test bridge makes
// the vault and its catalog, `fillVault` fills them, and the bridge ends leaving
// its folders. Prints {"tmp","config","home","vault"} as JSON; the caller removes
// "tmp" when done.
//
//   node tests/e2e/make_vault.mjs BUILD_DIR ITEMS
import path from "node:path";
import { startBridge } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const build = path.resolve(process.argv[2] || "build");
const items = Number(process.argv[3] || 3000);
const b = await startBridge(path.join(build, "corvane"), { vault: true });
try {
  fillVault(b, { items });
} finally {
  await b.stop({ keep: true });
}
console.log(JSON.stringify({ tmp: b.tmp, config: path.join(b.tmp, "cfg"), home: path.join(b.tmp, "home"), vault: b.vault }));
