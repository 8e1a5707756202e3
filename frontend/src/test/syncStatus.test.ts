import { describe, expect, it } from "vitest";
import { age, asStatus, chipLabel, fingerprintPairs, foundAddress, nextcloudAddress, stateLines, type SyncStatus } from "../sync/status";

const NOW = 1_700_000_000_000;
const base: SyncStatus = { state: "idle", name: "", url: "https://nas/", remote: "", user: "u", last_sync: null, message: null, done: 0, total: 0, held: 0, files: 0 };
const st = (patch: Partial<SyncStatus>): SyncStatus => ({ ...base, ...patch });

describe("sync status words", () => {
  it("labels the chip for every state it shows, and hides it otherwise", () => {
    const cases: [Partial<SyncStatus>, string | null][] = [
      [{ state: "idle" }, "Up to date"],
      [{ state: "idle", last_sync: NOW / 1000 - 300 }, "Up to date · 5 min ago"],
      [{ state: "syncing" }, "Syncing…"],
      [{ state: "syncing", done: 1, total: 1 }, "Syncing 1 item · 100%"],
      [{ state: "syncing", done: 1, total: 3 }, "Syncing 3 items · 33%"],
      [{ state: "paused" }, "Sync paused"],
      [{ state: "offline", name: "Attic" }, "Can't reach Attic"],
      [{ state: "offline" }, "Can't reach your server"],
      [{ state: "held", held: 4 }, "Sync needs you"],
      [{ state: "error" }, "Sync stopped"],
      [{ state: "off" }, null],
      [{ state: "icloud" }, null],
    ];
    for (const [patch, label] of cases) expect(chipLabel(st(patch), NOW), JSON.stringify(patch)).toBe(label);
  });

  it("says what the tab shows", () => {
    expect(stateLines(st({}), NOW)).toEqual({ title: "Up to date", line: "Waiting for the first sync" });
    expect(stateLines(st({ files: 12, name: "Attic", last_sync: NOW / 1000 - 7200 }), NOW).line).toBe("12 files on Attic · last sync 2 h ago");
    expect(stateLines(st({ state: "syncing", done: 3, total: 9 }), NOW).line).toBe("3 of 9");
    expect(stateLines(st({ state: "syncing" }), NOW).line).toBe("Looking for changes on this computer and on your server");
    expect(stateLines(st({ state: "held", message: "kept" }), NOW)).toEqual({ title: "Waiting for you", line: "kept" });
  });

  it("ages, fingerprints and addresses", () => {
    expect([0, 59, 60, 3600, 86_400, 3 * 86_400].map((s) => age(NOW / 1000 - s, NOW))).toEqual(["just now", "just now", "1 min ago", "1 h ago", "1 day ago", "3 days ago"]);
    expect(fingerprintPairs("ab01ff")).toBe("AB 01 FF");
    expect(nextcloudAddress("cloud.example.com/", "ann lee", "")).toBe("https://cloud.example.com/remote.php/dav/files/ann%20lee/Corvane");
    expect(nextcloudAddress("http://c", "a", "/Pics/")).toBe("http://c/remote.php/dav/files/a/Pics");
    expect(foundAddress({ kind: "synology", name: "A", host: "attic.local.", port: "5006", model: "" })).toBe("https://attic.local:5006/Corvane");
    expect(foundAddress({ kind: "webdav", name: "A", host: "10.0.0.2", port: "8080", model: "" })).toBe("http://10.0.0.2:8080/Corvane");
  });

  it("reads a status leniently and refuses what is not one", () => {
    expect(asStatus(null)).toBeNull();
    expect(asStatus({ name: "x" })).toBeNull();
    expect(asStatus({ state: "idle", last_sync: 5, files: "7" })).toMatchObject({ state: "idle", last_sync: 5, files: 0, message: null });
  });
});
