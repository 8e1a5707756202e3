// The vaults dialog: the known vaults with their item counts; switch to one (the
// application restarts on it), rename and describe, forget one (its folder stays
// on disk), open a folder as a vault, create a new one, and the demo library.
// Errors come in dialogs titled "Vaults" with the command's own text.
import { useCallback, useEffect, useState } from "react";
import { X } from "lucide-react";
import { call, quiet } from "../api";
import type { VaultDto } from "../boot";
import { openDialog, showError } from "../dialogs";
import { closeSheet } from "./overlays";
import { confirmInPage } from "./Confirm";
import { mainStore, refresh } from "../main/state";

const TITLE = "Vaults";
export const DEFAULT_NEW_VAULT = "New vault";

function itemsText(v: VaultDto): string {
  if (v.missing) return "Folder missing";
  if (v.items == null) return "";
  return `${v.items.toLocaleString("en-US")} ${v.items === 1 ? "item" : "items"}`;
}

// A command that changes the vault in use ends in a restart and never answers;
// only its failure comes back.
async function restarting(run: () => Promise<unknown>, setBusy: (t: string | null) => void): Promise<void> {
  setBusy("Restarting Corvane…");
  try {
    await run();
    setBusy(null);
  } catch (e) {
    setBusy(null);
    await showError(TITLE, String(e));
  }
}

function EditForm({ vault, onDone }: { vault: VaultDto; onDone: (saved: boolean) => void }) {
  const [name, setName] = useState(vault.name);
  const [description, setDescription] = useState(vault.description ?? "");
  const save = async () => {
    try {
      await call("update_vault_meta", { path: vault.path, name, description });
      onDone(true);
    } catch (e) {
      await showError(TITLE, String(e));
    }
  };
  return (
    <div className="vault-edit" data-qa="vault-edit" onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onDone(false))}>
      <input data-qa="vault-name" value={name} placeholder="Name" autoFocus onChange={(e) => setName(e.target.value)} />
      <textarea data-qa="vault-description" value={description} placeholder="Description" rows={2} onChange={(e) => setDescription(e.target.value)} />
      <div className="vault-edit-buttons">
        <button onClick={() => onDone(false)}>Cancel</button>
        <button className="primary" data-qa="vault-save" onClick={() => void save()}>
          Save
        </button>
      </div>
    </div>
  );
}

export function VaultsDialog() {
  const [vaults, setVaults] = useState<VaultDto[] | null>(null);
  const [missing, setMissing] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [newName, setNewName] = useState(DEFAULT_NEW_VAULT);

  const load = useCallback(async () => setVaults((await quiet<VaultDto[]>("list_vaults")) ?? []), []);
  useEffect(() => void load(), [load]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || editing) return;
      e.preventDefault();
      closeSheet();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [editing]);

  const current = vaults?.find((v) => v.current) ?? null;

  const choose = (v: VaultDto) => {
    if (v.current) return;
    if (v.missing) {
      setMissing(v.path);
      return;
    }
    setMissing(null);
    void restarting(() => call("switch_vault", { path: v.path }), setBusy);
  };
  const forget = async (v: VaultDto) => {
    if (!(await confirmInPage({ title: `Forget “${v.name}”?`, body: "The vault leaves this list. Its folder and files stay on disk.", confirm: "Forget", danger: true }))) return;
    try {
      await call("forget_vault", { path: v.path });
      if (missing === v.path) setMissing(null);
    } catch (e) {
      await showError(TITLE, String(e));
    }
    void load();
  };
  const openFolder = async () => {
    const picked = await openDialog({ directory: true, title: "Open a folder as vault" });
    if (!picked?.length) return;
    void restarting(() => call("switch_vault", { path: picked[0] }), setBusy);
  };
  const create = async () => {
    const picked = await openDialog({ directory: true, title: "Where should the new vault live?" });
    if (!picked?.length) return;
    void restarting(() => call("create_vault", { parent: picked[0], name: newName.trim() || DEFAULT_NEW_VAULT }), setBusy);
  };
  const demo = () => void restarting(() => call("demo_add_vault"), setBusy);
  const removeDemo = async () => {
    const n = current?.demo_items ?? 0;
    if (!(await confirmInPage({ title: "Remove the demo items?", body: `${n.toLocaleString("en-US")} demo ${n === 1 ? "item leaves" : "items leave"} this vault. Your own items stay.`, confirm: "Remove", danger: true })))
      return;
    try {
      await call("demo_remove");
    } catch (e) {
      await showError(TITLE, String(e));
    }
    const list = (await quiet<VaultDto[]>("list_vaults")) ?? [];
    setVaults(list);
    // The window's own record of the vault (its banner) and the grid follow.
    if (mainStore.has()) mainStore.set({ vault: list.find((v) => v.current) ?? mainStore.get().vault });
    refresh();
  };

  return (
    <div className="sheet-veil" data-qa="vaults-veil" onMouseDown={(e) => e.target === e.currentTarget && !busy && closeSheet()}>
      <div className="sheet vaults" role="dialog" aria-modal="true" aria-label="Vaults" data-qa="vaults">
        <header className="set-top">
          <h2>Vaults</h2>
          <button className="sheet-close" title="Close" data-qa="vaults-close" onClick={closeSheet}>
            <X size={15} />
          </button>
        </header>
        <p className="set-lead">Each vault is a self-contained library folder. Switching restarts Corvane on the selected vault.</p>
        {missing ? (
          <div className="vault-missing" data-qa="vault-missing">
            This vault's folder is missing:
            <code>{missing}</code>
          </div>
        ) : null}
        <ul className="vault-list" data-qa="vault-list">
          {(vaults ?? []).map((v) => (
            <li key={v.path} className={"vault-row" + (v.current ? " current" : "") + (v.missing ? " missing" : "")} data-qa="vault-row" data-path={v.path}>
              {editing === v.path ? (
                <EditForm
                  vault={v}
                  onDone={(saved) => {
                    setEditing(null);
                    if (saved) void load();
                  }}
                />
              ) : (
                <>
                  <button className="vault-choose" data-qa="vault-choose" disabled={!!busy} onClick={() => choose(v)}>
                    <span className="vault-name">
                      {v.name}
                      {v.current ? <span className="vault-badge">Open</span> : null}
                      {v.demo ? <span className="vault-badge">Demo</span> : null}
                    </span>
                    {v.description ? <span className="vault-desc">{v.description}</span> : null}
                    <span className="vault-path">{v.path}</span>
                    <span className="vault-count">{itemsText(v)}</span>
                  </button>
                  <div className="vault-actions">
                    <button data-qa="vault-rename" onClick={() => setEditing(v.path)}>
                      Rename and describe
                    </button>
                    <button data-qa="vault-forget" onClick={() => void forget(v)}>
                      Forget this vault (files stay on disk)
                    </button>
                  </div>
                </>
              )}
            </li>
          ))}
        </ul>
        <div className="vault-new">
          <input data-qa="new-vault-name" value={newName} aria-label="Name of the new vault" onChange={(e) => setNewName(e.target.value)} />
          <button className="primary" data-qa="new-vault" disabled={!!busy} onClick={() => void create()}>
            New vault…
          </button>
        </div>
        <footer className="vault-foot">
          <button data-qa="open-vault-folder" disabled={!!busy} onClick={() => void openFolder()}>
            Open folder as vault
          </button>
          <button data-qa="demo-vault" disabled={!!busy} onClick={demo}>
            Demo library
          </button>
          {current && current.demo_items > 0 ? (
            <button data-qa="demo-remove" onClick={() => void removeDemo()}>
              Remove the demo items from this vault
            </button>
          ) : null}
          {busy ? <span className="vault-busy">{busy}</span> : null}
        </footer>
      </div>
    </div>
  );
}
