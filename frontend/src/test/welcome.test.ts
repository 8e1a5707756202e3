import { createLibrary, finish, opensByItself, readSources, runImport } from "../welcome/flow";
import { installFakeHost } from "./host";

beforeEach(() => localStorage.clear());

test("first run: the action and sources are stored before create_vault, and removed when it fails", async () => {
  let seen: (string | null)[] = [];
  installFakeHost({
    create_vault: () => {
      seen = [localStorage.getItem("onboarding:resume"), localStorage.getItem("onboarding:sources")];
      throw "A non-empty folder with this name already exists there.";
    },
    boot_state: { first_run: true },
  });
  await expect(createLibrary("import", "/home/u/Pictures", "Corvane", [["desktop", "/home/u/Desktop"]])).rejects.toBe(
    "A non-empty folder with this name already exists there.",
  );
  expect(seen).toEqual(["import", '[["desktop","/home/u/Desktop"]]']);
  expect(localStorage.getItem("onboarding:resume")).toBeNull();
  expect(localStorage.getItem("onboarding:sources")).toBeNull();

  // The restart cuts the call off: what was stored stays for the next start.
  installFakeHost({ create_vault: () => Promise.reject(new TypeError("Failed to fetch")), boot_state: { first_run: false } });
  await createLibrary("demo", "/home/u/Pictures", "Corvane");
  expect(localStorage.getItem("onboarding:resume")).toBe("demo");
});

test("the stored sources are taken before the import runs, so a reload never imports them twice", async () => {
  localStorage.setItem("onboarding:sources", '[["desktop","/d"],["bad"],"x",["eagle:/l","/l"]]');
  let during: string | null = "unset";
  const host = installFakeHost({
    onboarding_import: () => {
      during = localStorage.getItem("onboarding:sources");
      return 3;
    },
  });
  expect(await runImport(readSources())).toBe(3);
  expect(host.calls[0].args).toEqual({ sources: [["desktop", "/d"], ["eagle:/l", "/l"]] });
  expect(during).toBeNull();
});

test("when the welcome opens by itself", () => {
  const cases: { resume: string | null; onboarded: boolean; items: number | null; qa: boolean; opens: boolean }[] = [
    { resume: "import", onboarded: true, items: 40, qa: true, opens: true },
    { resume: "done", onboarded: false, items: 0, qa: true, opens: false },
    { resume: null, onboarded: false, items: 0, qa: false, opens: true },
    { resume: null, onboarded: true, items: 0, qa: false, opens: false },
    { resume: null, onboarded: false, items: 5, qa: false, opens: false },
    { resume: null, onboarded: false, items: 0, qa: true, opens: false },
  ];
  for (const c of cases) {
    localStorage.clear();
    if (c.resume) localStorage.setItem("onboarding:resume", c.resume);
    if (c.onboarded) localStorage.setItem("onboarded:/v", "1");
    expect([c, opensByItself("/v", c.items, c.qa)]).toEqual([c, c.opens]);
  }
  finish("/v");
  expect(localStorage.getItem("onboarded:/v")).toBe("1");
  expect(localStorage.getItem("onboarding:resume")).toBeNull();
});
