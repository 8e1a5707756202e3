// The wall layout: the grid's items hang along a looped walkway drawn with
// three.js, and the user walks along it. Only the items near the camera have
// meshes, and only those near the view keep their textures, so a walk past a
// large library costs what is on screen. The centred item is the selection; the
// wall exposes it and its live texture count as data- attributes.
import { useEffect, useRef, useState } from "react";
import * as THREE from "three";
import type { AssetDto } from "../api";
import { isQaMode } from "../prefs";
import { openItem } from "./cellEvents";
import { showContextMenu } from "./ContextMenu";
import { thumbAddress } from "./cells";
import { mainStore, select, useMain } from "./state";
import {
  CAMERA_DISTANCE,
  CLICK_SLOP_PX,
  DRAG_SETTLE_MS,
  ENTRY_DELAY_MS,
  ENTRY_ITEMS,
  ENTRY_MS,
  KEEP_ALL_TEXTURES,
  MAX_DENSITY,
  WHEEL_SETTLE_MS,
  fieldOfView,
  layoutWalk,
  loopDelta,
  nearestItem,
  pathPoint,
  pickDuration,
  wrap,
  type Walk,
} from "./wallGeometry";

export const WALL_HINT = "Scroll or drag to walk, Enter to open, R for a random pick";
// Meshes exist within this many view widths of the camera; textures load within
// the nearer band and are released beyond the farther one.
const MESH_SPAN = 2.2;
const TEXTURE_NEAR = 1.6;
const TEXTURE_FAR = 2.4;
// A click or a settle glides to its item this fast.
const GLIDE_MS = 320;
const LABEL_PX = 22;

function easeInOut(t: number): number {
  return t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2;
}

function label(a: AssetDto): string {
  return a.title || a.name || "";
}

interface Hung {
  group: THREE.Group;
  picture: THREE.Mesh<THREE.PlaneGeometry, THREE.MeshBasicMaterial>;
  texture: THREE.Texture | null;
  loading: boolean;
}

// One soft shadow picture shared by every item.
function shadowTexture(): THREE.Texture {
  const c = document.createElement("canvas");
  c.width = c.height = 128;
  const g = c.getContext("2d")!;
  const grad = g.createRadialGradient(64, 64, 20, 64, 64, 64);
  grad.addColorStop(0, "rgba(0,0,0,0.35)");
  grad.addColorStop(1, "rgba(0,0,0,0)");
  g.fillStyle = grad;
  g.fillRect(0, 0, 128, 128);
  return new THREE.CanvasTexture(c);
}

function blankTexture(): THREE.Texture {
  const t = new THREE.DataTexture(new Uint8Array([255, 255, 255, 255]), 1, 1);
  t.colorSpace = THREE.SRGBColorSpace;
  t.needsUpdate = true;
  return t;
}

function labelTexture(text: string, color: string): THREE.Texture {
  const c = document.createElement("canvas");
  c.width = 1024;
  c.height = 64;
  const g = c.getContext("2d")!;
  g.font = "500 36px system-ui, sans-serif";
  g.fillStyle = color;
  g.textAlign = "center";
  g.textBaseline = "middle";
  let t = text;
  while (t.length > 1 && g.measureText(t).width > 1000) t = t.slice(0, -2);
  g.fillText(t === text ? t : t + "…", 512, 32);
  const tex = new THREE.CanvasTexture(c);
  tex.colorSpace = THREE.SRGBColorSpace;
  return tex;
}

class WallScene {
  renderer: THREE.WebGLRenderer;
  scene = new THREE.Scene();
  camera: THREE.PerspectiveCamera;
  walk: Walk = { centres: [], sizes: [], length: 1, gap: 0 };
  items: AssetDto[] = [];
  s = 0;
  hung = new Map<number, Hung>();
  loader = new THREE.TextureLoader();
  shadow = shadowTexture();
  // Every picture samples a texture from the start, this blank one until its
  // thumbnail arrives: swapping maps then keeps the same shader program, where
  // adding a map would compile a new one in the middle of a walk.
  blank = blankTexture();
  labelTextures = new Map<number, THREE.Texture>();
  width = 1;
  height = 1;
  textures = 0;
  anim: { from: number; to: number; start: number; ms: number; done?: () => void } | null = null;
  frame = 0;
  onCentre: (i: number) => void = () => {};
  onTextures: (n: number) => void = () => {};
  frameTimes: number[] = [];

  constructor(private host: HTMLElement) {
    this.renderer = new THREE.WebGLRenderer({ antialias: true, alpha: false });
    this.renderer.setPixelRatio(Math.min(MAX_DENSITY, window.devicePixelRatio || 1));
    this.renderer.outputColorSpace = THREE.SRGBColorSpace;
    host.appendChild(this.renderer.domElement);
    this.camera = new THREE.PerspectiveCamera(45, 1, 10, CAMERA_DISTANCE * 6);
    this.loader.setCrossOrigin("anonymous");
  }

  colors() {
    const css = getComputedStyle(this.host);
    return { bg: css.getPropertyValue("--bg").trim() || "#f4f1ea", fg: css.getPropertyValue("--muted").trim() || "#777" };
  }

  resize(width: number, height: number) {
    this.width = Math.max(1, width);
    this.height = Math.max(1, height);
    this.renderer.setSize(this.width, this.height, false);
    this.renderer.domElement.style.width = this.width + "px";
    this.renderer.domElement.style.height = this.height + "px";
    this.camera.fov = fieldOfView(this.height);
    this.camera.aspect = this.width / this.height;
    this.camera.updateProjectionMatrix();
    this.setItems(this.items, true);
  }

  setItems(items: AssetDto[], force = false) {
    const same = !force && items.length === this.items.length && items.every((a, i) => a.id === this.items[i]?.id);
    if (same) return;
    const centred = this.items[this.centreIndex()]?.id;
    this.items = items;
    this.walk = layoutWalk(
      items.map((a) => a.ratio ?? (a.width && a.height ? a.width / a.height : 1)),
      this.width,
      this.height,
    );
    for (const i of [...this.hung.keys()]) this.unhang(i);
    for (const t of this.labelTextures.values()) t.dispose();
    this.labelTextures.clear();
    this.scene.background = new THREE.Color(this.colors().bg);
    const keep = items.findIndex((a) => a.id === centred);
    if (keep >= 0) this.s = this.walk.centres[keep];
    this.s = wrap(this.s, this.walk.length);
    this.draw();
  }

  centreIndex(): number {
    return nearestItem(this.walk.centres, this.s, this.walk.length);
  }

  indexOfId(id: number): number {
    return this.items.findIndex((a) => a.id === id);
  }

  hang(i: number): Hung {
    const a = this.items[i];
    const size = this.walk.sizes[i];
    const group = new THREE.Group();
    const picture = new THREE.Mesh(new THREE.PlaneGeometry(size.w, size.h), new THREE.MeshBasicMaterial({ map: this.blank, color: 0xdddad3 }));
    picture.userData.index = i;
    const shadow = new THREE.Mesh(
      new THREE.PlaneGeometry(size.w * 1.18, size.h * 1.22),
      new THREE.MeshBasicMaterial({ map: this.shadow, transparent: true, depthWrite: false }),
    );
    shadow.position.set(size.w * 0.02, -size.h * 0.04, -2);
    let lt = this.labelTextures.get(i);
    if (!lt) {
      lt = labelTexture(label(a), this.colors().fg);
      this.labelTextures.set(i, lt);
    }
    const labelW = Math.min(size.w * 1.4, this.width * 0.7);
    const labelMesh = new THREE.Mesh(
      new THREE.PlaneGeometry(labelW, (labelW * 64) / 1024),
      new THREE.MeshBasicMaterial({ map: lt, transparent: true, depthWrite: false }),
    );
    labelMesh.position.set(0, -size.h / 2 - LABEL_PX, 0);
    group.add(shadow, picture, labelMesh);
    const p = pathPoint(this.walk.centres[i], this.walk.length);
    group.position.set(p.x, this.height * 0.04, p.z);
    group.rotation.y = -p.angle;
    this.scene.add(group);
    const h: Hung = { group, picture, texture: null, loading: false };
    this.hung.set(i, h);
    return h;
  }

  unhang(i: number) {
    const h = this.hung.get(i);
    if (!h) return;
    this.release(h);
    this.scene.remove(h.group);
    h.group.traverse((o) => {
      const m = o as THREE.Mesh;
      if (m.geometry) m.geometry.dispose();
      if (m.material) (m.material as THREE.Material).dispose();
    });
    const lt = this.labelTextures.get(i);
    if (lt) {
      lt.dispose();
      this.labelTextures.delete(i);
    }
    this.hung.delete(i);
  }

  release(h: Hung) {
    if (h.texture) {
      h.texture.dispose();
      h.texture = null;
      this.textures--;
      h.picture.material.map = this.blank;
      h.picture.material.color.set(0xdddad3);
    }
    h.loading = false;
  }

  load(i: number, h: Hung) {
    if (h.texture || h.loading) return;
    const a = this.items[i];
    if (!a.thumb_path) return;
    h.loading = true;
    this.loader.load(
      thumbAddress(a, 0),
      (tex) => {
        if (!h.loading || this.hung.get(i) !== h) {
          tex.dispose();
          return;
        }
        tex.colorSpace = THREE.SRGBColorSpace;
        h.loading = false;
        h.texture = tex;
        this.textures++;
        h.picture.material.map = tex;
        h.picture.material.color.set(0xffffff);
        this.onTextures(this.textures);
        this.draw();
      },
      undefined,
      () => {
        h.loading = false;
      },
    );
  }

  // Hangs what is near the camera, loads textures near the view and releases the
  // far ones.
  tend() {
    const n = this.items.length;
    if (!n) return;
    const L = this.walk.length;
    const span = this.width * MESH_SPAN;
    const wanted = new Set<number>();
    const c = this.centreIndex();
    for (const dir of [1, -1]) {
      for (let k = dir === 1 ? 0 : 1; k < n; k++) {
        const i = (c + dir * k + n * 2) % n;
        if (Math.abs(loopDelta(this.s, this.walk.centres[i], L)) > span + this.walk.sizes[i].w) break;
        wanted.add(i);
      }
    }
    for (const i of [...this.hung.keys()]) if (!wanted.has(i) && n > KEEP_ALL_TEXTURES) this.unhang(i);
    for (const i of wanted) {
      const h = this.hung.get(i) ?? this.hang(i);
      const d = Math.abs(loopDelta(this.s, this.walk.centres[i], L));
      if (d < this.width * TEXTURE_NEAR + this.walk.sizes[i].w) this.load(i, h);
      else if (d > this.width * TEXTURE_FAR && n > KEEP_ALL_TEXTURES) this.release(h);
    }
    this.onTextures(this.textures);
  }

  placeCamera() {
    const p = pathPoint(this.s, this.walk.length);
    const nx = -Math.sin(p.angle);
    const nz = Math.cos(p.angle);
    this.camera.position.set(p.x + nx * CAMERA_DISTANCE, 0, p.z + nz * CAMERA_DISTANCE);
    this.camera.lookAt(p.x, 0, p.z);
  }

  draw() {
    if (this.frame) return;
    this.frame = requestAnimationFrame((now) => this.tick(now));
  }

  tick(now: number) {
    this.frame = 0;
    const t0 = performance.now();
    if (this.anim) {
      const k = Math.min(1, (now - this.anim.start) / this.anim.ms);
      this.s = this.anim.from + (this.anim.to - this.anim.from) * easeInOut(k);
      if (k >= 1) {
        const done = this.anim.done;
        this.anim = null;
        done?.();
      }
    }
    this.s = wrap(this.s, this.walk.length);
    this.tend();
    this.placeCamera();
    this.renderer.render(this.scene, this.camera);
    this.frameTimes.push(performance.now() - t0);
    if (this.frameTimes.length > 600) this.frameTimes.shift();
    this.onCentre(this.centreIndex());
    if (this.anim) this.draw();
  }

  moveBy(ds: number) {
    this.anim = null;
    this.s = wrap(this.s + ds, this.walk.length);
    this.draw();
  }

  glideTo(i: number, ms: number, done?: () => void, from?: number) {
    if (i < 0 || i >= this.items.length) return;
    const start = from ?? this.s;
    const to = start + loopDelta(start, this.walk.centres[i], this.walk.length);
    if (ms <= 0) {
      this.anim = null;
      this.s = wrap(to, this.walk.length);
      this.draw();
      done?.();
      return;
    }
    this.anim = { from: start, to, start: performance.now(), ms, done };
    this.draw();
  }

  // The item under a point of the canvas, or -1.
  pick(clientX: number, clientY: number): number {
    const r = this.renderer.domElement.getBoundingClientRect();
    const ray = new THREE.Raycaster();
    ray.setFromCamera(new THREE.Vector2(((clientX - r.left) / r.width) * 2 - 1, -((clientY - r.top) / r.height) * 2 + 1), this.camera);
    const meshes = [...this.hung.values()].map((h) => h.picture);
    const hit = ray.intersectObjects(meshes, false)[0];
    return hit ? (hit.object.userData.index as number) : -1;
  }

  dispose() {
    cancelAnimationFrame(this.frame);
    for (const i of [...this.hung.keys()]) this.unhang(i);
    this.shadow.dispose();
    this.blank.dispose();
    this.renderer.dispose();
    this.renderer.domElement.remove();
  }
}

export default function Wall() {
  const items = useMain((s) => s.result.items);
  const selection = useMain((s) => s.selection);
  const full = useMain((s) => s.wallFull);
  const host = useRef<HTMLDivElement>(null);
  const wall = useRef<WallScene | null>(null);
  const [centre, setCentre] = useState<number | null>(null);
  const [textures, setTextures] = useState(0);
  const [failed, setFailed] = useState(false);
  const settle = useRef(0);
  const entered = useRef(false);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let w: WallScene;
    try {
      w = new WallScene(el);
    } catch {
      setFailed(true);
      return;
    }
    wall.current = w;
    (window as { __wall?: WallScene }).__wall = w;
    w.onTextures = setTextures;
    w.onCentre = (i) => setCentre(w.items[i]?.id ?? null);
    const ro = new ResizeObserver(() => w.resize(el.clientWidth, el.clientHeight));
    ro.observe(el);
    w.resize(el.clientWidth, el.clientHeight);
    return () => {
      ro.disconnect();
      w.dispose();
      wall.current = null;
      delete (window as { __wall?: WallScene }).__wall;
    };
  }, []);

  // The selection follows the centred item once a walk settles.
  const settleNow = () => {
    const w = wall.current;
    if (!w || !w.items.length) return;
    const i = w.centreIndex();
    w.glideTo(i, GLIDE_MS);
    select([w.items[i].id], i);
  };
  const settleLater = (ms: number) => {
    window.clearTimeout(settle.current);
    settle.current = window.setTimeout(settleNow, ms);
  };

  useEffect(() => {
    const w = wall.current;
    if (!w) return;
    w.setItems(items);
    if (!items.length) return;
    const sel = items.findIndex((a) => selection.has(a.id));
    if (!entered.current) {
      entered.current = true;
      const target = sel >= 0 ? sel : 0;
      if (sel < 0) select([items[0].id], 0);
      if (isQaMode() || items.length < 2) w.glideTo(target, 0);
      else {
        // Enter with a short walk up to the selected item.
        const back = (target - Math.min(ENTRY_ITEMS, items.length - 1) + items.length) % items.length;
        w.glideTo(back, 0);
        window.setTimeout(() => w.glideTo(target, ENTRY_MS), ENTRY_DELAY_MS);
      }
      return;
    }
    // A selection made elsewhere (the keyboard, the inspector) is walked to.
    if (sel >= 0 && w.centreIndex() !== sel && !w.anim && selection.size === 1) w.glideTo(sel, GLIDE_MS);
  }, [items, selection]);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      wall.current?.moveBy(e.deltaY + e.deltaX);
      settleLater(WHEEL_SETTLE_MS);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey) return;
      if (mainStore.get().openItem != null) return;
      const t = e.target as HTMLElement | null;
      if (t?.closest?.("input, textarea, [contenteditable]")) return;
      if (e.key !== "r" && e.key !== "R") return;
      const w = wall.current;
      if (!w || w.items.length < 2) return;
      e.preventDefault();
      const cur = w.centreIndex();
      let next = Math.floor(Math.random() * (w.items.length - 1));
      if (next >= cur) next++;
      const d = loopDelta(w.s, w.walk.centres[next], w.walk.length);
      select([w.items[next].id], next);
      w.glideTo(next, isQaMode() ? 0 : pickDuration(d, w.walk.length));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const press = useRef<{ x: number; y: number; s: number; moved: boolean } | null>(null);
  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0) return;
    const w = wall.current;
    if (!w) return;
    press.current = { x: e.clientX, y: e.clientY, s: w.s, moved: false };
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const p = press.current;
    const w = wall.current;
    if (!p || !w) return;
    const dx = e.clientX - p.x;
    if (!p.moved && Math.hypot(dx, e.clientY - p.y) < CLICK_SLOP_PX) return;
    p.moved = true;
    w.anim = null;
    w.s = wrap(p.s - dx, w.walk.length);
    w.draw();
  };
  const onPointerUp = (e: React.PointerEvent) => {
    const p = press.current;
    press.current = null;
    const w = wall.current;
    if (!p || !w) return;
    if (p.moved) {
      settleLater(DRAG_SETTLE_MS);
      return;
    }
    const i = w.pick(e.clientX, e.clientY);
    if (i < 0) return;
    select([w.items[i].id], i);
    if (i !== w.centreIndex()) w.glideTo(i, isQaMode() ? 0 : GLIDE_MS);
  };
  const onDoubleClick = (e: React.MouseEvent) => {
    const w = wall.current;
    const i = w ? w.pick(e.clientX, e.clientY) : -1;
    if (w && i >= 0) openItem(w.items[i].id);
  };
  const onContextMenu = (e: React.MouseEvent) => {
    const w = wall.current;
    const i = w ? w.pick(e.clientX, e.clientY) : -1;
    if (!w || i < 0) return;
    e.preventDefault();
    const item = w.items[i];
    if (!mainStore.get().selection.has(item.id)) select([item.id], i);
    showContextMenu(e.clientX, e.clientY, item);
  };

  const toggleFull = () => mainStore.set({ wallFull: !mainStore.get().wallFull });

  return (
    <div className={"wall" + (full ? " full" : "")} data-qa="wall" data-centre={centre ?? ""} data-textures={textures} data-items={items.length}>
      <div
        className="wall-canvas"
        ref={host}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onDoubleClick={onDoubleClick}
        onContextMenu={onContextMenu}
      />
      {failed ? <p className="viewer-message">The wall needs WebGL, which this window does not offer.</p> : null}
      <div className="wall-hint" data-qa="wall-hint">
        {WALL_HINT}
      </div>
      <button className="wall-full" data-qa="wall-full" onClick={toggleFull}>
        {full ? "Exit full view (Esc)" : "Full view (F)"}
      </button>
    </div>
  );
}
