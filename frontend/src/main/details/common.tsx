// Pieces the inspector and the selection panel share: undoable edits, the star
// rating, the tag field with suggestions and the collection picker.
import { useState } from "react";
import type { UndoEntry } from "../../undo";
import { toast } from "../toasts";
import type { DetailsHost } from "./host";

export interface FolderRow {
  id: number;
  name: string;
  count?: number;
  parent_id?: number | null;
  depth?: number;
  color?: string | null;
}

export interface TagRow {
  id: number;
  name: string;
  count?: number;
}

// Runs an undoable change, then reloads grid and panel; a failure is told as it is.
export async function runEdit(host: DetailsHost, entry: UndoEntry): Promise<boolean> {
  try {
    await host.history.perform(entry);
    host.reload(entry.items);
    return true;
  } catch (e) {
    toast(String(e));
    return false;
  }
}

export function Stars({ value, onRate, qa }: { value: number | null; onRate: (r: number) => void; qa?: string }) {
  return (
    <div className="stars" data-qa={qa} data-value={value ?? ""}>
      {[1, 2, 3, 4, 5].map((n) => (
        <button
          key={n}
          className={value != null && n <= value ? "star on" : "star"}
          title={`${n} star${n > 1 ? "s" : ""}`}
          onClick={() => onRate(value === n ? 0 : n)}
        >
          {value != null && n <= value ? "★" : "☆"}
        </button>
      ))}
    </div>
  );
}

export function TagInput({ placeholder, suggestions, onAdd, qa }: { placeholder: string; suggestions: readonly string[]; onAdd: (name: string) => void; qa: string }) {
  const [text, setText] = useState("");
  const listId = `${qa}-list`;
  return (
    <>
      <input
        className="tag-input"
        data-qa={qa}
        placeholder={placeholder}
        value={text}
        list={listId}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            const name = text.trim();
            if (name) onAdd(name);
            setText("");
          } else if (e.key === "Escape") {
            setText("");
            (e.target as HTMLInputElement).blur();
          }
        }}
      />
      <datalist id={listId}>
        {suggestions.map((s) => (
          <option key={s} value={s} />
        ))}
      </datalist>
    </>
  );
}

// "Add to collection": the collections as a menu, and a field that creates one.
export function CollectionPicker({ folders, exclude, onPick, onCreate, qa }: { folders: readonly FolderRow[]; exclude: ReadonlySet<number>; onPick: (id: number) => void; onCreate: (name: string) => void; qa: string }) {
  const [open, setOpen] = useState(false);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  return (
    <div className="collection-picker" data-qa={qa}>
      <button className="link-button" onClick={() => setOpen(!open)}>
        Add to collection
      </button>
      {open && (
        <div className="picker-menu">
          {folders
            .filter((f) => !exclude.has(f.id))
            .map((f) => (
              <button key={f.id} style={{ paddingLeft: 10 + 12 * (f.depth ?? 0) }} onClick={() => (setOpen(false), onPick(f.id))}>
                {f.name}
              </button>
            ))}
          {naming ? (
            <input
              autoFocus
              data-qa={`${qa}-new-name`}
              placeholder="Collection name"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && name.trim()) {
                  onCreate(name.trim());
                  setName("");
                  setNaming(false);
                  setOpen(false);
                } else if (e.key === "Escape") setNaming(false);
              }}
            />
          ) : (
            <button className="new" onClick={() => setNaming(true)}>
              New collection…
            </button>
          )}
        </div>
      )}
    </div>
  );
}
