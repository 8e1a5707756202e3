// A video with the player's keys, chapters (time markers), frame capture and a
// remembered position for long videos. Keys act while the player is shown and no
// text field has the focus.
import { useEffect, useRef, useState } from "react";
import { call, type AssetDto, type Ingested } from "../api";
import { mediaUrl } from "../ipc";
import { toast } from "../main/toasts";
import { textFieldFocused } from "../undo";
import { FRAME_S, nextSpeed, resumePosition, SEEK_S, storePosition } from "./video";

interface Marker {
  id: number;
  t: number;
  label: string;
}

// Saving the position on every timeupdate would write local storage four times a
// second; once a second is enough to come back within a second.
const SAVE_EVERY_MS = 1000;

export function clock(t: number): string {
  if (!Number.isFinite(t) || t < 0) t = 0;
  const s = Math.floor(t);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

// The frame on screen as PNG in Base64.
function grabFrame(v: HTMLVideoElement): string | null {
  if (!v.videoWidth || !v.videoHeight) return null;
  const c = document.createElement("canvas");
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext("2d");
  if (!g) return null;
  g.drawImage(v, 0, 0);
  const url = c.toDataURL("image/png");
  return url.slice(url.indexOf(",") + 1);
}

export default function VideoPlayer({ item }: { item: AssetDto }) {
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [rate, setRate] = useState(1);
  const [muted, setMuted] = useState(false);
  const [markers, setMarkers] = useState<Marker[]>([]);
  const lastSave = useRef(0);

  const loadMarkers = () =>
    call<Marker[]>("list_markers", { assetId: item.id }).then(setMarkers, (e) => toast(String(e)));
  useEffect(() => {
    setMarkers([]);
    void loadMarkers();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [item.id]);

  const v = () => video.current;
  const seek = (t: number) => {
    const el = v();
    if (!el) return;
    el.currentTime = Math.min(Math.max(0, t), Number.isFinite(el.duration) ? el.duration : t);
    setTime(el.currentTime);
  };
  const toggle = () => {
    const el = v();
    if (!el) return;
    if (el.paused) void el.play().catch(() => {});
    else el.pause();
  };
  const frameStep = (dir: 1 | -1) => {
    const el = v();
    if (!el) return;
    el.pause();
    seek(el.currentTime + dir * FRAME_S);
  };
  const cycleSpeed = () => {
    const el = v();
    if (!el) return;
    el.playbackRate = nextSpeed(el.playbackRate);
    setRate(el.playbackRate);
  };
  const toggleMute = () => {
    const el = v();
    if (!el) return;
    el.muted = !el.muted;
    setMuted(el.muted);
  };
  const addMarker = () => {
    const el = v();
    if (!el) return;
    call("add_marker", { assetId: item.id, t: Math.round(el.currentTime * 100) / 100, label: "" }).then(loadMarkers, (e) => toast(String(e)));
  };
  const removeMarker = (id: number) => call("delete_marker", { id }).then(loadMarkers, (e) => toast(String(e)));
  const renameMarker = (id: number, label: string) => call("update_marker", { id, label }).then(loadMarkers, (e) => toast(String(e)));

  const saveFrame = async () => {
    const el = v();
    const data = el && grabFrame(el);
    if (!data) return toast("No frame to save yet");
    try {
      const r = await call<Ingested>("import_clipboard_image", { data, source: null });
      toast(r.created ? "Frame saved to the library" : "This frame is already in your library");
    } catch (e) {
      toast(String(e));
    }
  };
  const useAsThumb = async () => {
    const el = v();
    const data = el && grabFrame(el);
    if (!data) return toast("No frame to use yet");
    try {
      await call("set_asset_thumb", { assetId: item.id, data });
      toast("Thumbnail updated");
    } catch (e) {
      toast(String(e));
    }
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey || textFieldFocused()) return;
      const acts: Record<string, () => void> = {
        " ": toggle,
        k: toggle,
        j: () => seek((v()?.currentTime ?? 0) - SEEK_S),
        l: () => seek((v()?.currentTime ?? 0) + SEEK_S),
        ",": () => frameStep(-1),
        ".": () => frameStep(1),
        ">": cycleSpeed,
        m: toggleMute,
        b: addMarker,
      };
      const act = acts[e.key.length === 1 && e.key !== ">" ? e.key.toLowerCase() : e.key];
      if (!act) return;
      e.preventDefault();
      act();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  // The position of a long video is kept when the player closes.
  useEffect(() => {
    const el = video.current;
    return () => {
      if (el) storePosition(item.id, el.currentTime, el.duration);
    };
  }, [item.id]);

  const onLoaded = () => {
    const el = v();
    if (!el) return;
    setDuration(el.duration);
    const at = resumePosition(item.id, el.duration);
    if (at != null) seek(at);
    void el.play().catch(() => {});
  };
  const onTime = () => {
    const el = v();
    if (!el) return;
    setTime(el.currentTime);
    const now = Date.now();
    if (now - lastSave.current >= SAVE_EVERY_MS) {
      lastSave.current = now;
      storePosition(item.id, el.currentTime, el.duration);
    }
  };

  const fraction = (t: number) => (duration > 0 ? `${(t / duration) * 100}%` : "0%");
  return (
    <div className="video-player" data-qa="video-player" data-time={time.toFixed(2)} data-rate={rate} data-muted={muted ? "1" : "0"} data-playing={playing ? "1" : "0"}>
      <video
        ref={video}
        className="video-media"
        src={mediaUrl(item.path ?? "")}
        crossOrigin="anonymous"
        onLoadedMetadata={onLoaded}
        onTimeUpdate={onTime}
        onSeeked={onTime}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onClick={toggle}
        data-qa="video"
      />
      <div className="video-bar" data-no-drag>
        <button data-qa="video-play" onClick={toggle}>
          {playing ? "Pause" : "Play"}
        </button>
        <span className="video-clock">
          {clock(time)} / {clock(duration)}
        </span>
        <div
          className="video-track"
          data-qa="video-track"
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            seek(((e.clientX - r.left) / r.width) * duration);
          }}
        >
          <div className="video-done" style={{ width: fraction(time) }} />
          {markers.map((m) => (
            <button
              key={m.id}
              className="video-mark"
              data-qa="video-mark"
              data-id={m.id}
              title={m.label || clock(m.t)}
              style={{ left: fraction(m.t) }}
              onClick={(e) => {
                e.stopPropagation();
                if (e.altKey) void removeMarker(m.id);
                else seek(m.t);
              }}
            />
          ))}
        </div>
        <button data-qa="video-speed" onClick={cycleSpeed}>
          {rate}×
        </button>
        <button data-qa="video-mute" onClick={toggleMute}>
          {muted ? "Unmute" : "Mute"}
        </button>
        <button data-qa="video-save-frame" onClick={() => void saveFrame()}>
          Save this frame to the library
        </button>
        <button data-qa="video-thumb" onClick={() => void useAsThumb()}>
          Use this frame as the thumbnail
        </button>
      </div>
      {markers.length ? (
        <ol className="video-chapters" data-qa="video-chapters" data-no-drag>
          {markers.map((m) => (
            <li key={m.id}>
              <button onClick={() => seek(m.t)}>{clock(m.t)}</button>
              <input
                aria-label="Chapter title"
                defaultValue={m.label}
                placeholder="Untitled chapter"
                onBlur={(e) => e.target.value !== m.label && void renameMarker(m.id, e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && (e.target as HTMLInputElement).blur()}
              />
              <button aria-label="Remove chapter" onClick={() => void removeMarker(m.id)}>
                ×
              </button>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}
