// End-to-end harness: the real back end through `corvane --test-bridge`, each test on
// a fresh temporary configuration folder, driven by Debian's Chromium through
// playwright-core (never a downloaded browser).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
const require = createRequire(path.join(repo, "frontend", "package.json"));
const { chromium } = require("playwright-core");

const TOKEN = "e2e-token";
const CHROMIUM_FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a bridge. With `vault`, the settings record an empty vault folder, so the
// main window starts on a library instead of the welcome flow.
// `prepare(tmp, home)` may lay out more folders and answers settings to merge
// into settings.json (known vaults, say) before the bridge starts. `env` adds to
// or replaces the bridge's environment (CORVANE_OFFLINE: "0" lets it download).
export async function startBridge(exe, { vault = false, prepare = null, env: more = {} } = {}) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "corvane-e2e-"));
  const home = path.join(tmp, "home");
  const cfg = path.join(tmp, "cfg");
  mkdirSync(home, { recursive: true });
  mkdirSync(cfg, { recursive: true });
  let vaultDir = null;
  if (vault) {
    vaultDir = path.join(tmp, "vault");
    mkdirSync(vaultDir);
  }
  const extra = prepare ? prepare(tmp, home) ?? {} : {};
  if (vaultDir || Object.keys(extra).length > 0)
    writeFileSync(path.join(cfg, "settings.json"), JSON.stringify({ ...(vaultDir ? { library_path: vaultDir } : {}), ...extra }, null, 2));
  const port = await freePort();
  const env = { ...process.env, HOME: home, CORVANE_CONFIG_DIR: cfg, CORVANE_TEST_TOKEN: TOKEN, CORVANE_OFFLINE: "1", ...more };
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_CACHE_HOME;
  // Fonts are installed under the test home only.
  delete env.XDG_DATA_HOME;
  const proc = spawn(exe, ["--test-bridge", String(port)], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, p, body) => {
    const r = await fetch(base + p, {
      method,
      headers: { "x-test-token": TOKEN, "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return r.json();
  };
  const deadline = Date.now() + 20000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`bridge ended at start: ${stderr}`);
    try {
      const info = await request("GET", "/test/info");
      if (info && info.pid) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`bridge did not answer: ${stderr}`);
    await sleep(100);
  }
  return {
    base,
    tmp,
    home,
    cfg,
    pid: proc.pid,
    vault: vaultDir,
    invoke: (cmd, args = {}) => request("POST", "/invoke/" + encodeURIComponent(cmd), args),
    test: (p, body) => request(body === undefined ? "GET" : "POST", "/test/" + p, body),
    // Ends the bridge and removes its folders, unless `keep`.
    async stop({ keep = false } = {}) {
      // A relaunch leaves another process on the port: end that one too.
      const now = await request("GET", "/test/info").catch(() => null);
      if (now?.pid && now.pid !== proc.pid) {
        try {
          process.kill(now.pid, "SIGTERM");
        } catch {
          // already gone
        }
      }
      proc.kill("SIGTERM");
      for (let i = 0; i < 50 && proc.exitCode === null && proc.signalCode === null; i++) await sleep(100);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGKILL");
      if (!keep) rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// Whether the back end has this command (an unknown one answers "Command … not found").
export async function hasCommand(bridge, cmd, args = {}) {
  const r = await bridge.invoke(cmd, args);
  return !(r.ok === false && /^Command \S+ not found$/.test(r.error));
}

// One browser for the whole run: Playwright starts it on a fresh temporary profile
// (its own --user-data-dir); every page gets a context of its own, so local storage
// never carries over from one test to the next.
let browserPromise = null;
function browser() {
  browserPromise ??= chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// Opens a page of the bridge (test mode on unless told otherwise); every command the
// page sends is recorded in order (the shell built-ins apart).
export async function openPage(bridge, query = "", { qa = true, init = null } = {}) {
  const ctx = await (await browser()).newContext({
    viewport: { width: 1100, height: 760 },
    // The bridge answers only requests that carry the token, the page's own included.
    extraHTTPHeaders: { "x-test-token": TOKEN },
  });
  if (qa) await ctx.addInitScript(() => localStorage.setItem("qa", "1"));
  if (init) await ctx.addInitScript(init);
  const page = await ctx.newPage();
  const invokes = [];
  const builtins = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (r.method() === "POST" && u.pathname.startsWith("/invoke/")) {
      let args = null;
      try {
        args = JSON.parse(r.postData() || "{}");
      } catch {
        args = r.postData();
      }
      const cmd = decodeURIComponent(u.pathname.slice("/invoke/".length));
      // Built-ins of the shell travel as "shell:<area>_<command>".
      (cmd.startsWith("shell:") ? builtins : invokes).push({ cmd, args });
    }
  });
  await page.goto(bridge.base + "/" + query);
  return {
    page,
    invokes,
    builtins,
    async close() {
      await ctx.close();
    },
  };
}

export async function waitFor(cond, ms = 10000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
