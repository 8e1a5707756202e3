// The inspector of one item: its texts, rating, tags and collections, its source
// for web items, its properties and camera facts.
import { useEffect, useRef, useState } from "react";
import { call, quiet, type AssetDto } from "../../api";
import { addTag, editText, newCollection, rate, removeTag, setMembership } from "../../edits";
import { readVisited } from "../../prefs";
import { toast } from "../toasts";
import { CollectionPicker, runEdit, Stars, TagInput, type FolderRow, type TagRow } from "./common";
import { cameraName, exposureLine, formatDate, itemType, linkStatusText, mapUrl, parseExif } from "./format";
import { useFocusOn, useLoad, type DetailsHost } from "./host";

export interface AssetMeta {
  tags: { id: number; name: string }[];
  folders: { id: number; name: string }[];
  title: string | null;
  description: string | null;
  source_url: string | null;
  site_name: string | null;
  link_status: number | null;
  exif: string | null;
}

const isWeb = (a: Pick<AssetDto, "kind">) => a.kind === "bookmark" || a.kind === "article";

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="prop">
      <span>{label}</span>
      <span className="prop-value">{children}</span>
    </div>
  );
}

export function Inspector({ host, item: given }: { host: DetailsHost; item: AssetDto | number }) {
  const id = typeof given === "number" ? given : given.id;
  const key = `${id}|${host.reloads}`;
  const fetched = useLoad<AssetDto>(typeof given === "number" ? "get_asset" : null, { assetId: id }, key);
  const item = typeof given === "number" ? fetched : given;
  const meta = useLoad<AssetMeta>("asset_meta", { assetId: id }, key);
  const folders = useLoad<FolderRow[]>("list_folders", {}, String(host.reloads)) ?? [];
  const tags = useLoad<TagRow[]>("list_tags", {}, String(host.reloads)) ?? [];

  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [source, setSource] = useState("");
  const [checking, setChecking] = useState(false);
  useFocusOn(host.tagFocus, "inspector-tag-input");
  const titleRef = useRef<HTMLInputElement>(null);
  const descriptionRef = useRef<HTMLTextAreaElement>(null);
  const sourceRef = useRef<HTMLInputElement>(null);
  // A reload (after any edit) shows the stored texts, except in the field being
  // typed in.
  useEffect(() => {
    if (!meta) return;
    const typing = document.activeElement;
    if (typing !== titleRef.current) setTitle(meta.title ?? "");
    if (typing !== descriptionRef.current) setDescription(meta.description ?? "");
    if (typing !== sourceRef.current) setSource(meta.source_url ?? "");
  }, [meta]);

  if (!item || !meta) return <div className="dpanel inspector" data-qa="inspector" data-state="loading" />;

  const saveText = () => {
    const before = { title: meta.title ?? "", description: meta.description ?? "" };
    const after = { title: title.trim(), description: description.trim() };
    if (before.title === after.title && before.description === after.description) return;
    void runEdit(host, editText(id, before, after));
  };
  const saveSource = () => {
    const url = source.trim();
    if (url === (meta.source_url ?? "")) return;
    call("set_source_url", { assetId: id, url }).then(() => host.reload([id]), (e) => toast(String(e)));
  };
  const checkNow = () => {
    setChecking(true);
    call<number>("check_link", { assetId: id })
      .then(() => host.reload(), (e) => toast(String(e)))
      .finally(() => setChecking(false));
  };

  const on = new Set(meta.tags.map((t) => t.name.toLowerCase()));
  const suggestions = tags.filter((t) => !on.has(t.name.toLowerCase())).map((t) => t.name);
  const facts = parseExif(meta.exif);
  const camera = facts ? cameraName(facts) : null;
  const exposure = facts ? exposureLine(facts) : null;
  const hasPosition = facts && typeof facts.lat === "number" && typeof facts.lon === "number";
  const visual = !isWeb(item) && item.kind !== "font";
  const opened = readVisited(item.hash);
  const type = itemType(item);

  return (
    <div className="dpanel inspector" data-qa="inspector" data-item={id}>
      <section className="texts">
        <input
          className="title-field"
          ref={titleRef}
          data-qa="inspector-title"
          placeholder={item.name}
          value={title}
          onChange={(e) => setTitle(e.target.value)}
          onBlur={saveText}
          onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
        />
        <textarea
          className="description-field"
          ref={descriptionRef}
          data-qa="inspector-description"
          placeholder="Add a description…"
          rows={3}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
          onBlur={saveText}
        />
      </section>
      <section>
        <Stars qa="inspector-rating" value={item.rating ?? 0} onRate={(r) => void runEdit(host, rate([{ id, rating: item.rating ?? 0 }], r))} />
      </section>
      <section>
        <h4>Tags</h4>
        <div className="chips" data-qa="inspector-tags">
          {meta.tags.map((t) => (
            <span className="chip" key={t.id}>
              {t.name}
              <button title="Remove tag" onClick={() => void runEdit(host, removeTag([id], t))}>
                ×
              </button>
            </span>
          ))}
        </div>
        <TagInput qa="inspector-tag-input" placeholder="Add a tag…" suggestions={suggestions} onAdd={(name) => void runEdit(host, addTag([id], name))} />
      </section>
      <section>
        <h4>Collections</h4>
        <div className="chips" data-qa="inspector-folders">
          {meta.folders.map((f) => (
            <span className="chip" key={f.id}>
              {f.name}
              <button title="Remove from collection" onClick={() => void runEdit(host, setMembership([id], f.id, false))}>
                ×
              </button>
            </span>
          ))}
        </div>
        <CollectionPicker
          qa="inspector-add-folder"
          folders={folders}
          exclude={new Set(meta.folders.map((f) => f.id))}
          onPick={(folderId) => void runEdit(host, setMembership([id], folderId, true))}
          onCreate={(name) => void runEdit(host, newCollection(name, null, [id]))}
        />
      </section>
      {isWeb(item) && (
        <section>
          <h4>Source</h4>
          <input className="source-field" ref={sourceRef} data-qa="inspector-source" value={source} onChange={(e) => setSource(e.target.value)} onBlur={saveSource} onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()} />
          <Row label="Link">
            <span data-qa="inspector-link-status">{linkStatusText(meta.link_status)}</span>{" "}
            <button className="link-button" disabled={checking} onClick={checkNow}>
              Check now
            </button>
          </Row>
          {meta.site_name && <Row label="Site">{meta.site_name}</Row>}
        </section>
      )}
      <section data-qa="inspector-properties">
        <h4>Properties</h4>
        {type && <Row label="Type">{type}</Row>}
        {(item.width ?? 0) > 0 && (item.height ?? 0) > 0 && (
          <Row label="Dimensions">
            {item.width} × {item.height}
          </Row>
        )}
        <Row label="File">{item.name}</Row>
        {formatDate((item.file_created_at as number | null | undefined) ?? item.created_at) && <Row label="Created">{formatDate((item.file_created_at as number | null | undefined) ?? item.created_at)}</Row>}
        {formatDate(item.created_at) && <Row label="Imported">{formatDate(item.created_at)}</Row>}
        {opened !== null && <Row label="Opened">{formatDate(Math.floor(opened / 1000))}</Row>}
      </section>
      {facts && (camera || exposure || facts.lens || facts.taken_str || hasPosition) && (
        <section data-qa="inspector-camera">
          <h4>Camera</h4>
          {camera && <Row label="Camera">{camera}</Row>}
          {facts.lens && <Row label="Lens">{facts.lens}</Row>}
          {exposure && <Row label="Exposure">{exposure}</Row>}
          {facts.taken_str && <Row label="Taken">{facts.taken_str}</Row>}
          {hasPosition && (
            <button className="link-button" onClick={() => void quiet("open_external", { url: mapUrl(facts.lat as number, facts.lon as number) })}>
              View on map
            </button>
          )}
        </section>
      )}
      {visual && host.openConstellation && (
        <section>
          <button className="panel-button" onClick={() => host.openConstellation!([id])}>
            Constellation
          </button>
        </section>
      )}
    </div>
  );
}
