// The panel of several selected items: shared and partial tags, collections and
// rating, bulk edits, a new collection from the selection, cataloguing of the
// untagged ones, export, the contact sheet and trash.
import { useState } from "react";
import { call, type AssetDto } from "../../api";
import { message, saveDialog } from "../../dialogs";
import { addTag, newCollection, rate, removeTag, setMembership } from "../../edits";
import { trashItems } from "../itemActions";
import { CollectionPicker, runEdit, Stars, TagInput, type FolderRow, type TagRow } from "./common";
import { grouped } from "./format";
import { useFocusOn, useLoad, type DetailsHost } from "./host";
import { commonRating, contactSheetName, curateScope, removeLabel, selectionNoun, splitByCoverage, untaggedText, type NamedCount } from "./selection";

export const TAG_INPUT_QA = "selection-tag-input";

// Pressing T with several items selected, or "Add Tag…" in the context menu: the
// tag field of the panel takes the focus (the selection panel's, else the
// inspector's). The panel may still be loading, so it is looked for a little while.
export function focusSelectionTagInput(doc: Document = document): boolean {
  const find = () => doc.querySelector<HTMLInputElement>(`[data-qa="${TAG_INPUT_QA}"], [data-qa="inspector-tag-input"]`);
  const now = find();
  if (now) {
    now.focus();
    return true;
  }
  let tries = 0;
  const retry = () => {
    const el = find();
    if (el) el.focus();
    else if (++tries < 40) setTimeout(retry, 50);
  };
  setTimeout(retry, 50);
  return false;
}

export function SelectionPanel({ host, ids }: { host: DetailsHost; ids: readonly number[] }) {
  const n = ids.length;
  const key = ids.join(",") + "|" + host.reloads;
  const args = { assetIds: ids };
  const tagRows = useLoad<NamedCount[]>("tags_for_assets", args, key) ?? [];
  const folderRows = useLoad<NamedCount[]>("folders_for_assets", args, key) ?? [];
  const colors = useLoad<string[]>("colors_for_assets", args, key) ?? [];
  const untagged = useLoad<number[]>("untagged_in", args, key) ?? [];
  const allTags = useLoad<TagRow[]>("list_tags", {}, String(host.reloads)) ?? [];
  const folders = useLoad<FolderRow[]>("list_folders", {}, String(host.reloads)) ?? [];
  const aiKey = useLoad<boolean>("ai_config_present", {}, "once") === true;
  const [curating, setCurating] = useState(false);
  useFocusOn(host.tagFocus, TAG_INPUT_QA);
  const [naming, setNaming] = useState(false);
  const [newName, setNewName] = useState("");

  const byId = new Map(host.items.map((a) => [a.id, a] as const));
  const selected = ids.map((id) => byId.get(id)).filter((a): a is AssetDto => !!a);
  const noun = selectionNoun(selected);
  const rating = commonRating(selected);
  const tags = splitByCoverage(tagRows, n);
  const inAll = new Set(folderRows.filter((f) => f.count >= n).map((f) => f.id));
  const onAll = new Set(tags.shared.map((t) => t.name.toLowerCase()));
  const g = host.grid;

  const idList = ids.slice();
  const rateAll = (r: number) => {
    // Each item's former rating, for the undo (items outside the loaded grid count as unrated).
    const before = idList.map((id) => ({ id, rating: byId.get(id)?.rating ?? 0 }));
    void runEdit(host, rate(before, r));
  };
  const curate = () => {
    setCurating(true);
    call("curate", { scope: curateScope(untagged) })
      .then(() => host.reload(), (e) => void message("Curator", String(e), "error"))
      .finally(() => setCurating(false));
  };
  const contactSheet = async () => {
    const path = await saveDialog({ title: "Contact sheet", defaultPath: contactSheetName(n, noun) });
    if (!path) return;
    try {
      const written = await call<string>("export_contact_sheet", { assetIds: idList, path, dark: document.documentElement.dataset.theme === "dark" });
      await call("reveal_in_finder", { path: written || path }).catch(() => undefined);
    } catch (e) {
      void message("Export", String(e), "error");
    }
  };

  const tagRow = (t: NamedCount) => (
    <li key={t.id} data-qa="selection-tag" data-count={t.count}>
      <span className="chip">{t.name}</span>
      {t.count < n && <span className="muted">{grouped(t.count)}</span>}
      <button className="link-button" onClick={() => void runEdit(host, removeTag(idList, t))}>
        {removeLabel(t, n)}
      </button>
    </li>
  );

  return (
    <div className="dpanel selection" data-qa="selection-panel">
      <section className="stats-head">
        <div className="stats-total">{grouped(n)}</div>
        <div className="stats-noun">{noun} selected</div>
      </section>
      {colors.length > 0 && (
        <section>
          <div className="swatches">
            {colors.map((c) => (
              <button key={c} className="swatch" title={c} style={{ background: c }} onClick={() => !g.colors.includes(c) && host.setGrid({ colors: [...g.colors, c] })} />
            ))}
          </div>
        </section>
      )}
      <section>
        <h4>Rating</h4>
        <Stars qa="selection-rating" value={rating} onRate={rateAll} />
        <div className="muted small">{rating !== null && rating > 0 ? `all rated ${rating}` : rating === null ? "mixed ratings" : "not rated"}</div>
      </section>
      <section>
        <h4>Tags</h4>
        <ul className="tag-rows" data-qa="selection-tags">
          {tags.shared.map(tagRow)}
          {tags.partial.map(tagRow)}
        </ul>
        <TagInput
          qa={TAG_INPUT_QA}
          placeholder={`Add a tag to ${grouped(n)} ${noun}…`}
          suggestions={allTags.filter((t) => !onAll.has(t.name.toLowerCase())).map((t) => t.name)}
          onAdd={(name) => void runEdit(host, addTag(idList, name))}
        />
        {aiKey && untagged.length > 0 && (
          <div className="curate" data-qa="selection-curate">
            <span>{untaggedText(untagged.length, n)}</span>
            <button className="link-button" disabled={curating} onClick={curate}>
              {curating ? "Cataloging…" : "Catalog them"}
            </button>
          </div>
        )}
      </section>
      <section>
        <h4>Collections</h4>
        <ul className="tag-rows" data-qa="selection-folders">
          {folderRows.map((f) => (
            <li key={f.id}>
              <span className="chip">{f.name}</span>
              {f.count < n && (
                <>
                  <span className="muted">{grouped(f.count)}</span>
                  <button className="link-button" onClick={() => void runEdit(host, setMembership(idList, f.id, true))}>
                    Add all
                  </button>
                </>
              )}
              <button className="link-button" onClick={() => void runEdit(host, setMembership(idList, f.id, false))}>
                {f.count >= n ? "Remove from all" : `Remove from ${grouped(f.count)}`}
              </button>
            </li>
          ))}
        </ul>
        <CollectionPicker
          qa="selection-add-folder"
          folders={folders}
          exclude={inAll}
          onPick={(folderId) => void runEdit(host, setMembership(idList, folderId, true))}
          onCreate={(name) => void runEdit(host, newCollection(name, null, idList))}
        />
      </section>
      <section className="panel-actions">
        {naming ? (
          <input
            autoFocus
            data-qa="selection-new-collection-name"
            placeholder="Collection name"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
            onBlur={() => setNaming(false)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && newName.trim()) {
                void runEdit(host, newCollection(newName.trim(), null, idList));
                setNewName("");
                setNaming(false);
              } else if (e.key === "Escape") setNaming(false);
            }}
          />
        ) : (
          <button className="panel-button" data-qa="selection-new-collection" onClick={() => setNaming(true)}>
            New collection
          </button>
        )}
        <button className="panel-button" disabled={!host.openExport} onClick={() => host.openExport?.(idList)}>
          Export <kbd>Ctrl+E</kbd>
        </button>
        <button className="panel-button" data-qa="selection-contact-sheet" onClick={() => void contactSheet()}>
          Contact sheet
          <span className="muted small">One PNG with every selected item, to share</span>
        </button>
        {host.openConstellation && (
          <button className="panel-button" onClick={() => host.openConstellation!(idList)}>
            Constellation
          </button>
        )}
        <button className="panel-button danger" onClick={() => void trashItems(idList, host)}>
          Move to Trash
        </button>
      </section>
    </div>
  );
}
