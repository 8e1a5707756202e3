import { startMain, FALLBACK_BOOT } from "../boot";
import { installFakeHost } from "./host";

beforeEach(() => localStorage.clear());

test("start-up: boot state first, then the rest; notice, pending import and index build follow their answers", async () => {
  const host = installFakeHost({
    boot_state: { first_run: false, default_parent: "/home/u/Pictures", default_name: "Corvane", icloud_parent: null },
    list_vaults: [{ name: "Other", path: "/o", current: false }, { name: "Mine", path: "/v", current: true, demo: false }],
    library_counts: { all: 3 },
    list_formats: [],
    list_folders: [],
    list_tags: [],
    set_addons: null,
    visual_model_status: { installed: true, indexed: 1, total: 3 },
    clip_index_build: 2,
    take_pending_import: "/home/u/Old",
    import_any: 4,
    take_notice: "Your library at /x could not be opened.",
    display_count: 2,
    "builtin:updater.check": { version: "1.4.0" },
  });
  const s = await startMain();
  await new Promise((r) => setTimeout(r, 0));
  expect(host.calls[0].cmd).toBe("boot_state");
  expect(s.vault?.name).toBe("Mine");
  expect(s.engineOn).toBe(true);
  expect(s.displays).toBe(2);
  expect(s.update).toEqual({ version: "1.4.0" });
  const cmds = host.calls.map((c) => c.cmd);
  expect(cmds).toEqual(expect.arrayContaining(["clip_index_build", "import_any"]));
  expect(host.calls.find((c) => c.cmd === "import_any")?.args).toEqual({ folder: "/home/u/Old" });
  expect(host.builtins).toEqual(
    expect.arrayContaining([
      { name: "dialog.message", args: { title: "Corvane", message: "Your library at /x could not be opened.", kind: "info" } },
      { name: "window.set_badge_count", args: { count: 1 } },
    ]),
  );
});

test("a failing boot state counts as an ordinary start; test mode skips the update check", async () => {
  localStorage.setItem("qa", "1");
  const host = installFakeHost({});
  const s = await startMain();
  expect(s.boot).toEqual(FALLBACK_BOOT);
  expect(s.engineOn).toBe(false);
  expect(host.builtins.some((b) => b.name === "updater.check")).toBe(false);
});
