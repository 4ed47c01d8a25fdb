import "@fontsource-variable/geist";
import "./style.css";
import WaveSurfer from "wavesurfer.js";
import { FileEntry, Interval, Peaks, TextGrid, getJson } from "./api";
import { encodeId, formatLength, formatShort, formatTime, isSilence } from "./format";

// ------------------------------------------------------------------ state

interface Selection {
  tier: number;
  index: number;
  xmin: number;
  xmax: number;
  text: string;
}

const ZOOM_MIN = 4;
const ZOOM_MAX = 4000;
const ROW_HEIGHT = 48;
const TIER_STRIDE = 50;
const TIER_BAND = 46;
const TIER_TOP = 4;

const state = {
  files: [] as FileEntry[],
  search: [] as string[],
  filesLoading: true,
  filesError: null as string | null,
  query: "",
  appliedQuery: "",
  currentId: null as string | null,
  textgrid: null as TextGrid | null,
  textgridLoading: false,
  zoom: 120,
  time: 0,
  duration: 0,
  playing: false,
  selection: null as Selection | null,
  navTier: null as number | null,
  theme: "dark" as "light" | "dark",
};

// ------------------------------------------------------------------ helpers

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Record<string, string> = {},
  children: (Node | string)[] = [],
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") node.className = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function icon(name: string): SVGSVGElement {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", "icon");
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
  use.setAttribute("href", `/icons.svg#${name}`);
  svg.append(use);
  return svg;
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

// ------------------------------------------------------------------ theme

function readTheme(): "light" | "dark" {
  try {
    const v = localStorage.getItem("lumra-theme");
    return v === "light" || v === "dark" ? v : "dark";
  } catch {
    return "dark";
  }
}

function applyTheme(theme: "light" | "dark"): void {
  state.theme = theme;
  document.documentElement.classList.toggle("dark", theme === "dark");
  document.documentElement.style.colorScheme = theme;
  try {
    localStorage.setItem("lumra-theme", theme);
  } catch {
    // storage may be unavailable
  }
  themeButton.replaceChildren(icon(theme === "dark" ? "sun" : "moon"));
  themeButton.setAttribute("aria-label", theme === "dark" ? "Switch to light theme" : "Switch to dark theme");
  themeButton.title = themeButton.getAttribute("aria-label")!;
  ws.setOptions({ waveColor: css("--wave"), progressColor: css("--wave-played"), cursorColor: css("--cursor") });
  drawTiers();
}

// ------------------------------------------------------------------ toasts

const toasts = el("div", { class: "toasts", role: "status" });

function toast(title: string, description?: string, kind: "error" | "warning" = "error"): void {
  const t = el("div", { class: `toast ${kind}` }, [el("div", { class: "toast-title" }, [title])]);
  if (description) t.append(el("div", { class: "toast-text" }, [description]));
  toasts.append(t);
  setTimeout(() => t.remove(), 6000);
}

// ------------------------------------------------------------------ layout

const root = document.getElementById("root")!;
const badge = el("span", { class: "badge" });
const themeButton = el("button", { class: "icon-button", type: "button" });
themeButton.addEventListener("click", () => applyTheme(state.theme === "dark" ? "light" : "dark"));

const header = el("header", { class: "header" }, [
  el("div", { class: "brand" }, [
    el("img", { src: "/logo.svg", alt: "", width: "22", height: "22" }),
    el("span", { class: "name" }, ["lumra"]),
    el("span", { class: "muted" }, ["viewer"]),
    badge,
  ]),
  el("div", { class: "hints" }, [
    hint("Space", "play"),
    hint("← →", "interval"),
    hint("[ ]", "file"),
    hint("/", "search"),
    hint("⌘ scroll", "zoom"),
  ]),
  themeButton,
]);

function hint(key: string, text: string): HTMLElement {
  return el("span", { class: "hint" }, [el("kbd", {}, [key]), " ", text]);
}

const searchBox = el("input", {
  class: "search",
  type: "search",
  placeholder: "Search files…",
  "aria-label": "Search files",
  spellcheck: "false",
});
const listScroller = el("div", { class: "list-scroller" });
const listSpacer = el("div", { class: "list-spacer" });
listScroller.append(listSpacer);
const listPane = el("aside", { class: "list-pane" }, [el("div", { class: "search-wrap" }, [searchBox]), listScroller]);
const divider = el("div", { class: "divider", role: "separator", "aria-orientation": "vertical" });
const viewPane = el("main", { class: "view-pane" });
const panes = el("div", { class: "panes" }, [listPane, divider, viewPane]);

const footPlay = el("span", { class: "foot-play" });
const footTime = el("span");
const footZoom = el("span");
const footSel = el("span", { class: "foot-sel" });
const footer = el("footer", { class: "footer" }, [footPlay, footTime, footZoom, footSel]);

root.append(header, panes, footer, toasts);

// The file view: toolbar, waveform, tiers.
const playButton = el("button", { class: "icon-button", type: "button", "aria-label": "Play" }, [icon("play")]);
const zoomOutButton = el("button", { class: "icon-button", type: "button", "aria-label": "Zoom out" }, [
  icon("zoom-out"),
]);
const zoomInButton = el("button", { class: "icon-button", type: "button", "aria-label": "Zoom in" }, [
  icon("zoom-in"),
]);
const fileTitle = el("span", { class: "file-title" });
const spinner = el("span", { class: "spinner", hidden: "" });
const toolbar = el("div", { class: "toolbar" }, [playButton, zoomOutButton, zoomInButton, fileTitle, spinner]);
const waveHost = el("div", { class: "wave" });
const tierWrap = el("div", { class: "tiers" });
const tierCanvas = el("canvas", { class: "tier-canvas" });
const tierTooltip = el("div", { class: "tooltip", hidden: "" });
const tierEmpty = el("div", { class: "tier-empty" });
tierWrap.append(tierCanvas, tierEmpty, tierTooltip);
const fileView = el("div", { class: "file-view" }, [toolbar, waveHost, tierWrap]);

playButton.addEventListener("click", () => togglePlay());
zoomOutButton.addEventListener("click", () => setZoom(state.zoom / 1.5, state.time));
zoomInButton.addEventListener("click", () => setZoom(state.zoom * 1.5, state.time));

// ------------------------------------------------------------------ divider

let listPercent = 22;
divider.addEventListener("pointerdown", (e) => {
  divider.setPointerCapture(e.pointerId);
  const move = (ev: PointerEvent) => {
    const rect = panes.getBoundingClientRect();
    listPercent = clamp(((ev.clientX - rect.left) / rect.width) * 100, 12, 40);
    listPane.style.width = `${listPercent}%`;
    drawTiers();
  };
  const up = () => {
    divider.removeEventListener("pointermove", move);
    divider.removeEventListener("pointerup", up);
  };
  divider.addEventListener("pointermove", move);
  divider.addEventListener("pointerup", up);
});

// ------------------------------------------------------------------ file list

function filtered(): FileEntry[] {
  const q = state.appliedQuery.trim().toLowerCase();
  if (!q) return state.files;
  const words = q.split(/\s+/);
  return state.files.filter((_, i) => words.every((w) => state.search[i].includes(w)));
}

let visible: FileEntry[] = [];

function renderList(): void {
  listSpacer.replaceChildren();
  if (state.filesLoading) {
    for (let i = 0; i < 8; i++) listSpacer.append(el("div", { class: "row placeholder" }));
    listSpacer.style.height = "";
    return;
  }
  visible = filtered();
  if (visible.length === 0) {
    listSpacer.style.height = "";
    const text = state.files.length === 0 ? "No aligned files." : `No match for “${state.appliedQuery}”.`;
    listSpacer.append(el("div", { class: "list-empty" }, [text]));
    return;
  }
  listSpacer.style.height = `${visible.length * ROW_HEIGHT}px`;
  const top = listScroller.scrollTop;
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - 8);
  const last = Math.min(visible.length, Math.ceil((top + listScroller.clientHeight) / ROW_HEIGHT) + 8);
  for (let i = first; i < last; i++) {
    const f = visible[i];
    const slash = f.id.lastIndexOf("/");
    const row = el("div", { class: "row", role: "option", "data-id": f.id }, [
      el("div", { class: "row-text" }, [
        el("div", { class: "row-dir" }, [slash >= 0 ? f.id.slice(0, slash + 1) : ""]),
        el("div", { class: "row-name" }, [slash >= 0 ? f.id.slice(slash + 1) : f.id]),
      ]),
      el("span", { class: "row-dur" }, [formatShort(f.duration ?? 0)]),
    ]);
    row.style.top = `${i * ROW_HEIGHT}px`;
    if (f.id === state.currentId) {
      row.classList.add("current");
      row.setAttribute("aria-selected", "true");
    }
    row.addEventListener("click", () => selectFile(f.id));
    listSpacer.append(row);
  }
}

function scrollCurrentIntoView(): void {
  const i = visible.findIndex((f) => f.id === state.currentId);
  if (i < 0) return;
  const top = i * ROW_HEIGHT;
  if (top < listScroller.scrollTop) listScroller.scrollTop = top;
  else if (top + ROW_HEIGHT > listScroller.scrollTop + listScroller.clientHeight)
    listScroller.scrollTop = top + ROW_HEIGHT - listScroller.clientHeight;
}

listScroller.addEventListener("scroll", () => renderList());
let debounce = 0;
searchBox.addEventListener("input", () => {
  state.query = searchBox.value;
  clearTimeout(debounce);
  debounce = window.setTimeout(() => {
    state.appliedQuery = state.query;
    listScroller.scrollTop = 0;
    renderList();
  }, 80);
});
searchBox.addEventListener("keydown", (e) => {
  if (e.key === "Escape") {
    clearTimeout(debounce);
    searchBox.value = "";
    state.query = state.appliedQuery = "";
    renderList();
    searchBox.blur();
  }
});

// ------------------------------------------------------------------ view pane

function renderView(): void {
  badge.textContent = `${state.files.length} ${state.files.length === 1 ? "file" : "files"}`;
  if (!state.filesLoading && (state.filesError !== null || state.files.length === 0)) {
    viewPane.replaceChildren(emptyState());
    return;
  }
  if (!viewPane.contains(fileView)) viewPane.replaceChildren(fileView);
}

function emptyState(): HTMLElement {
  const failed = state.filesError !== null;
  const box = el("div", { class: "empty" }, [
    el("h2", {}, [failed ? "Could not load the file list" : "Nothing to show yet"]),
  ]);
  if (failed) {
    box.append(el("p", {}, [state.filesError!]));
  } else {
    const command = "lumra align corpus/ model.lumra -o out/ && lumra serve out/";
    const copy = el("button", { class: "icon-button", type: "button", "aria-label": "Copy command" }, [icon("copy")]);
    copy.addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(command);
        copy.replaceChildren(icon("check"));
        setTimeout(() => copy.replaceChildren(icon("copy")), 1500);
      } catch (e) {
        console.error(e);
      }
    });
    box.append(
      el("p", {}, ["This directory has no matched TextGrid + audio pairs. Align a corpus, then serve the output directory:"]),
      el("div", { class: "command" }, [el("code", {}, [command]), copy]),
    );
  }
  box.append(
    el("p", { class: "muted" }, [
      failed
        ? "Check that `lumra serve` is running on port 7878."
        : "lumra pairs each x.TextGrid with x.wav / .flac / .mp3, recursively.",
    ]),
  );
  return box;
}

function renderFooter(): void {
  footPlay.textContent = state.playing ? "❚❚" : "▶";
  footTime.replaceChildren(el("span", { class: "muted" }, ["time "]), `${formatTime(state.time)} / ${formatTime(state.duration)}`);
  footZoom.replaceChildren(el("span", { class: "muted" }, ["zoom "]), `${Math.round(state.zoom)} px/s`);
  const s = state.selection;
  if (s) {
    footSel.replaceChildren(
      el("span", { class: "muted" }, ["sel "]),
      `${s.text.trim() || "∅"} ${formatTime(s.xmin)}–${formatTime(s.xmax)} · ${formatLength(s.xmax - s.xmin)}`,
    );
  } else {
    footSel.textContent = "No interval selected";
  }
  playButton.replaceChildren(icon(state.playing ? "pause" : "play"));
  playButton.setAttribute("aria-label", state.playing ? "Pause" : "Play");
}

// ------------------------------------------------------------------ waveform

const css = (name: string) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

const ws = WaveSurfer.create({
  container: waveHost,
  height: 132,
  waveColor: css("--wave") || "#64748b",
  progressColor: css("--wave-played") || "#38bdf8",
  cursorColor: css("--cursor") || "#f43f5e",
  cursorWidth: 1,
  barWidth: 1,
  barGap: 1,
  barRadius: 1,
  normalize: true,
  minPxPerSec: state.zoom,
  autoScroll: true,
  autoCenter: false,
  dragToSeek: true,
});

ws.on("timeupdate", (t) => {
  state.time = t;
  if (mediaStopAt !== null && t >= mediaStopAt) {
    mediaStopAt = null;
    ws.pause();
  }
  renderFooter();
  drawTiers();
});
ws.on("play", () => {
  state.playing = true;
  renderFooter();
});
ws.on("pause", () => {
  state.playing = bufferSource !== null;
  renderFooter();
});
ws.on("ready", (d) => {
  if (d > 0) state.duration = d;
  renderFooter();
  drawTiers();
});
ws.on("scroll", () => drawTiers());
ws.on("zoom", () => drawTiers());
ws.on("error", (e) => console.error(e));

let fileAbort: AbortController | null = null;
let textgridAbort: AbortController | null = null;
let audioBuffer: AudioBuffer | null = null;
let audioContext: AudioContext | null = null;
let bufferSource: AudioBufferSourceNode | null = null;
let mediaStopAt: number | null = null;

function loadWaveform(id: string, listDuration: number): void {
  fileAbort?.abort();
  const abort = new AbortController();
  fileAbort = abort;
  audioBuffer = null;
  const peaksUrl = `/api/peaks/${encodeId(id)}?px=4000`;
  const audioUrl = `/api/audio/${encodeId(id)}`;
  const peaks = getJson<Peaks>(peaksUrl, abort.signal).catch((e: Error) => {
    if (e.name !== "AbortError") toast("Peaks unavailable, decoding in the browser", e.message, "warning");
    return null;
  });
  const audio = fetch(audioUrl, { signal: abort.signal })
    .then(async (r) => {
      if (!r.ok) throw new Error(`${r.status} ${r.statusText} for ${audioUrl}`);
      return await r.arrayBuffer();
    })
    .catch(() => null);
  Promise.all([peaks, audio]).then(async ([p, bytes]) => {
    if (abort.signal.aborted) return;
    const duration = p && p.duration > 0 ? p.duration : listDuration;
    if (duration > 0) state.duration = duration;
    const channel = p ? [Float32Array.from(p.peaks)] : undefined;
    try {
      if (bytes) {
        await ws.loadBlob(new Blob([bytes]), channel, channel ? duration : undefined);
        decodeForIntervals(bytes.slice(0), abort.signal);
      } else {
        await ws.load(audioUrl, channel, channel ? duration : undefined);
      }
      if (abort.signal.aborted) return;
      ws.zoom(state.zoom);
    } catch (e) {
      if (!abort.signal.aborted) {
        console.error(e);
        toast(`Could not decode ${id}`);
      }
    }
    renderFooter();
    drawTiers();
  });
}

function decodeForIntervals(bytes: ArrayBuffer, signal: AbortSignal): void {
  audioContext ??= new AudioContext();
  audioContext
    .decodeAudioData(bytes)
    .then((buf) => {
      if (!signal.aborted) audioBuffer = buf;
    })
    .catch((e) => {
      if (!signal.aborted) {
        console.error(e);
        toast(`Could not decode ${state.currentId}`);
      }
    });
}

// ------------------------------------------------------------------ playback

function stopBuffer(): void {
  if (bufferSource) {
    const s = bufferSource;
    bufferSource = null;
    s.onended = null;
    try {
      s.stop();
    } catch {
      // already stopped
    }
  }
  state.playing = ws.isPlaying();
  renderFooter();
}

function togglePlay(): void {
  if (bufferSource) {
    stopBuffer();
    return;
  }
  mediaStopAt = null;
  ws.playPause().catch((e) => console.error(e));
}

function seek(t: number): void {
  const d = state.duration || ws.getDuration();
  const time = clamp(t, 0, d);
  ws.setTime(time);
  state.time = time;
  renderFooter();
  drawTiers();
}

async function playInterval(xmin: number, xmax: number): Promise<void> {
  const d = state.duration || ws.getDuration();
  const a = clamp(xmin, 0, d);
  const b = clamp(xmax, 0, d);
  stopBuffer();
  ws.pause();
  if (audioBuffer && audioContext) {
    await audioContext.resume().catch(() => undefined);
    const source = audioContext.createBufferSource();
    source.buffer = audioBuffer;
    source.connect(audioContext.destination);
    const started = audioContext.currentTime;
    const ctx = audioContext;
    bufferSource = source;
    // The playhead is at the span's start from the first frame of playback.
    ws.setTime(a);
    state.time = a;
    state.playing = true;
    source.onended = () => {
      if (bufferSource !== source) return;
      bufferSource = null;
      ws.setTime(b);
      state.time = b;
      state.playing = false;
      renderFooter();
      drawTiers();
    };
    source.start(0, a, Math.max(0, b - a));
    const tick = () => {
      if (bufferSource !== source) return;
      const t = Math.min(b, a + (ctx.currentTime - started));
      ws.setTime(t);
      state.time = t;
      renderFooter();
      drawTiers();
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return;
  }
  const media = ws.getMediaElement();
  await new Promise<void>((resolve) => {
    const done = () => {
      media.removeEventListener("seeked", done);
      resolve();
    };
    media.addEventListener("seeked", done);
    setTimeout(done, 250);
    ws.setTime(a);
  });
  mediaStopAt = b;
  ws.play().catch((e) => console.error(e));
}

// ------------------------------------------------------------------ zoom and scroll

function pixelsPerSecond(): number {
  const d = state.duration || ws.getDuration();
  const width = ws.getWrapper().scrollWidth || waveHost.clientWidth;
  return d > 0 ? width / d : state.zoom;
}

function setZoom(z: number, time: number, pointerX?: number): void {
  state.zoom = clamp(z, ZOOM_MIN, ZOOM_MAX);
  const x = pointerX ?? waveHost.clientWidth / 2;
  if (ws.getDuration() > 0) {
    ws.zoom(state.zoom);
    ws.setScroll(Math.max(0, time * pixelsPerSecond() - x));
  }
  renderFooter();
  drawTiers();
}

function reveal(t: number): void {
  const width = waveHost.clientWidth;
  const margin = Math.min(120, width * 0.25);
  const x = t * pixelsPerSecond() - ws.getScroll();
  if (x < margin) ws.setScroll(Math.max(0, t * pixelsPerSecond() - margin));
  else if (x > width - margin) ws.setScroll(t * pixelsPerSecond() - width + margin);
}

// ------------------------------------------------------------------ tiers

let hover: { tier: number; index: number } | null = null;
let drawPending = false;

function tierColors() {
  return {
    band: css("--tier-band"),
    box: css("--tier-box"),
    muted: css("--tier-muted"),
    hover: css("--tier-hover"),
    selected: css("--tier-selected"),
    line: css("--tier-line"),
    text: css("--text"),
    mutedText: css("--text-muted"),
    plate: css("--plate"),
    cursor: css("--cursor"),
  };
}

/** Index of the first interval whose xmax is beyond t. */
function firstAfter(intervals: Interval[], t: number): number {
  let lo = 0;
  let hi = intervals.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (intervals[mid].xmax <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function drawTiers(): void {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    paintTiers();
  });
}

function paintTiers(): void {
  const tg = state.textgrid;
  const tiers = tg?.tiers ?? [];
  if (tiers.length === 0) {
    tierCanvas.hidden = true;
    tierEmpty.hidden = false;
    tierEmpty.textContent = state.textgridLoading ? "Loading TextGrid…" : "This TextGrid has no tiers.";
    return;
  }
  tierCanvas.hidden = false;
  tierEmpty.hidden = true;
  const width = tierWrap.clientWidth;
  const height = Math.max(1, tiers.length) * TIER_STRIDE + TIER_TOP;
  const dpr = window.devicePixelRatio || 1;
  tierCanvas.width = Math.round(width * dpr);
  tierCanvas.height = Math.round(height * dpr);
  tierCanvas.style.width = `${width}px`;
  tierCanvas.style.height = `${height}px`;
  const g = tierCanvas.getContext("2d")!;
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, width, height);
  const c = tierColors();
  const pps = pixelsPerSecond();
  const scroll = ws.getScroll();
  const x = (t: number) => t * pps - scroll;
  const t0 = scroll / pps;
  const t1 = (scroll + width) / pps;
  tiers.forEach((tier, ti) => {
    const top = TIER_TOP + ti * TIER_STRIDE;
    g.fillStyle = c.band;
    g.fillRect(0, top, width, TIER_BAND);
    const ivs = tier.intervals;
    for (let i = firstAfter(ivs, t0); i < ivs.length && ivs[i].xmin <= t1; i++) {
      const iv = ivs[i];
      const a = x(iv.xmin);
      const b = x(iv.xmax);
      const selected = state.selection?.tier === ti && state.selection.index === i;
      const hovered = hover?.tier === ti && hover.index === i;
      g.fillStyle = selected ? c.selected : hovered ? c.hover : isSilence(iv.text) ? c.muted : c.box;
      g.fillRect(a, top, b - a, TIER_BAND);
      g.fillStyle = c.line;
      g.fillRect(Math.round(a), top, 1, TIER_BAND);
      if (i === ivs.length - 1) g.fillRect(Math.round(b) - 1, top, 1, TIER_BAND);
      const label = iv.text.trim();
      if (b - a > 14 && label) {
        g.font = `${selected || hovered ? 600 : 400} 12px "Geist Variable", system-ui, sans-serif`;
        const w = g.measureText(label).width;
        if (w + 12 <= b - a) {
          const va = Math.max(a, 0);
          const vb = Math.min(b, width);
          const cx = clamp((va + vb) / 2, a + w / 2 + 6, b - w / 2 - 6);
          g.fillStyle = isSilence(iv.text) ? c.mutedText : c.text;
          g.textAlign = "center";
          g.textBaseline = "middle";
          g.fillText(label, cx, top + TIER_BAND / 2 + 4);
        }
      }
    }
    g.strokeStyle = c.line;
    g.lineWidth = 1;
    g.strokeRect(0.5, top + 0.5, width - 1, TIER_BAND - 1);
    g.font = '500 10px "Geist Variable", system-ui, sans-serif';
    g.textAlign = "left";
    g.textBaseline = "top";
    const nameWidth = g.measureText(tier.name).width;
    g.fillStyle = c.plate;
    g.fillRect(2, top + 2, nameWidth + 8, 14);
    g.fillStyle = c.mutedText;
    g.fillText(tier.name, 6, top + 4);
  });
  g.fillStyle = c.cursor;
  g.fillRect(Math.round(x(state.time)), 0, 1, height);
}

function hitTest(ev: MouseEvent): { tier: number; index: number; iv: Interval } | null {
  const tiers = state.textgrid?.tiers;
  if (!tiers) return null;
  const rect = tierCanvas.getBoundingClientRect();
  const y = ev.clientY - rect.top - TIER_TOP;
  const ti = Math.floor(y / TIER_STRIDE);
  if (ti < 0 || ti >= tiers.length || y - ti * TIER_STRIDE > TIER_BAND) return null;
  const t = (ev.clientX - rect.left + ws.getScroll()) / pixelsPerSecond();
  const ivs = tiers[ti].intervals;
  const i = firstAfter(ivs, t);
  if (i >= ivs.length || ivs[i].xmin > t) return null;
  return { tier: ti, index: i, iv: ivs[i] };
}

tierCanvas.addEventListener("mousemove", (ev) => {
  const hit = hitTest(ev);
  const changed = hit?.tier !== hover?.tier || hit?.index !== hover?.index;
  hover = hit ? { tier: hit.tier, index: hit.index } : null;
  if (hit) {
    tierTooltip.hidden = false;
    tierTooltip.textContent = `${hit.iv.text.trim() || "∅"}  ${formatTime(hit.iv.xmin)} → ${formatTime(hit.iv.xmax)}  ${formatLength(hit.iv.xmax - hit.iv.xmin)}`;
    const rect = tierWrap.getBoundingClientRect();
    tierTooltip.style.left = `${ev.clientX - rect.left + 12}px`;
    tierTooltip.style.top = `${ev.clientY - rect.top + 12}px`;
  } else {
    tierTooltip.hidden = true;
  }
  if (changed) drawTiers();
});
tierCanvas.addEventListener("mouseleave", () => {
  hover = null;
  tierTooltip.hidden = true;
  drawTiers();
});
tierCanvas.addEventListener("click", (ev) => {
  const hit = hitTest(ev);
  if (!hit) return;
  state.selection = { tier: hit.tier, index: hit.index, xmin: hit.iv.xmin, xmax: hit.iv.xmax, text: hit.iv.text };
  renderFooter();
  drawTiers();
  void playInterval(hit.iv.xmin, hit.iv.xmax);
});
tierCanvas.addEventListener(
  "wheel",
  (ev) => {
    ev.preventDefault();
    if (ev.ctrlKey || ev.metaKey) {
      const rect = tierCanvas.getBoundingClientRect();
      const px = ev.clientX - rect.left;
      const t = (px + ws.getScroll()) / pixelsPerSecond();
      setZoom(state.zoom * Math.exp(-0.002 * ev.deltaY), t, px);
    } else {
      const d = Math.abs(ev.deltaX) > Math.abs(ev.deltaY) ? ev.deltaX : ev.deltaY;
      ws.setScroll(ws.getScroll() + d);
    }
  },
  { passive: false },
);
new ResizeObserver(() => drawTiers()).observe(tierWrap);

// ------------------------------------------------------------------ selection of files

function selectFile(id: string): void {
  if (id === state.currentId) return;
  stopBuffer();
  mediaStopAt = null;
  const entry = state.files.find((f) => f.id === id);
  state.currentId = id;
  state.textgrid = null;
  state.textgridLoading = true;
  state.time = 0;
  state.playing = false;
  state.selection = null;
  state.navTier = null;
  state.duration = entry?.duration ?? 0;
  fileTitle.textContent = id;
  fileTitle.title = id;
  spinner.hidden = false;
  renderList();
  scrollCurrentIntoView();
  renderView();
  renderFooter();
  drawTiers();
  textgridAbort?.abort();
  const abort = new AbortController();
  textgridAbort = abort;
  getJson<TextGrid>(`/api/textgrid/${encodeId(id)}`, abort.signal)
    .then((tg) => {
      if (abort.signal.aborted) return;
      state.textgrid = tg;
    })
    .catch((e: Error) => {
      if (abort.signal.aborted || e.name === "AbortError") return;
      state.textgrid = null;
      toast(`Failed to load TextGrid for ${id}`, e.message);
    })
    .finally(() => {
      if (abort.signal.aborted) return;
      state.textgridLoading = false;
      spinner.hidden = true;
      drawTiers();
    });
  loadWaveform(id, entry?.duration ?? 0);
}

// ------------------------------------------------------------------ keyboard

function inTextField(): boolean {
  const a = document.activeElement;
  return a instanceof HTMLInputElement || a instanceof HTMLTextAreaElement || (a as HTMLElement | null)?.isContentEditable === true;
}

function navigationTier(): number | null {
  const tiers = state.textgrid?.tiers;
  if (!tiers || tiers.length === 0) return null;
  if (state.navTier !== null && state.navTier < tiers.length) return state.navTier;
  const phone = tiers.findIndex((t) => t.name.toLowerCase().includes("phone"));
  return phone >= 0 ? phone : tiers.length - 1;
}

function step(forward: boolean, play: boolean): void {
  const ti = navigationTier();
  if (ti === null) return;
  const ivs = state.textgrid!.tiers[ti].intervals;
  const sel = state.selection;
  // From a selection on this tier both directions start at its start, so
  // ArrowLeft reaches the previous interval (starting from its end would pick
  // the selected interval again and never move back).
  const ref = sel && sel.tier === ti ? sel.xmin : state.time;
  let pick = -1;
  let any = -1;
  if (forward) {
    for (let i = 0; i < ivs.length; i++) {
      if (ivs[i].xmin > ref + 0.0001) {
        if (any < 0) any = i;
        if (!isSilence(ivs[i].text)) {
          pick = i;
          break;
        }
      }
    }
  } else {
    for (let i = ivs.length - 1; i >= 0; i--) {
      if (ivs[i].xmin < ref - 0.0001) {
        if (any < 0) any = i;
        if (!isSilence(ivs[i].text)) {
          pick = i;
          break;
        }
      }
    }
  }
  if (pick < 0) pick = any;
  if (pick < 0) return;
  const iv = ivs[pick];
  state.selection = { tier: ti, index: pick, xmin: iv.xmin, xmax: iv.xmax, text: iv.text };
  state.navTier = ti;
  seek(iv.xmin);
  reveal(iv.xmin);
  if (play) void playInterval(iv.xmin, iv.xmax);
}

function stepFile(forward: boolean): void {
  const list = filtered();
  if (list.length === 0) return;
  const i = list.findIndex((f) => f.id === state.currentId);
  let next: number;
  if (i < 0) next = forward ? 0 : list.length - 1;
  else next = forward ? i + 1 : i - 1;
  if (next < 0 || next >= list.length) return;
  stopBuffer();
  ws.pause();
  selectFile(list[next].id);
}

document.addEventListener("keydown", (e) => {
  if (e.altKey) return;
  const mod = e.ctrlKey || e.metaKey;
  if (e.key === "/" && !inTextField() && !mod) {
    e.preventDefault();
    searchBox.focus();
    searchBox.select();
    return;
  }
  if (inTextField() || mod) return;
  switch (e.key) {
    case " ":
      e.preventDefault();
      togglePlay();
      break;
    case "ArrowRight":
      e.preventDefault();
      step(true, e.shiftKey);
      break;
    case "ArrowLeft":
      e.preventDefault();
      step(false, e.shiftKey);
      break;
    case "]":
      stepFile(true);
      break;
    case "[":
      stepFile(false);
      break;
  }
});

// ------------------------------------------------------------------ start

// The state and geometry that the browser tests read. Only the test build
// (`vite build --mode test`) has them: the production bundle leaves this out.
if (import.meta.env.MODE === "test") {
  const hooks = window as unknown as { __lumra: typeof state; __lumraView: object };
  hooks.__lumra = state;
  hooks.__lumraView = {
    pixelsPerSecond,
    scroll: () => ws.getScroll(),
    media: () => ws.getMediaElement(),
    intervalAudioReady: () => audioBuffer !== null,
    waveCanvases: () => Array.from(waveHost.querySelector("div")?.shadowRoot?.querySelectorAll("canvas") ?? []),
  };
}

applyTheme(readTheme());
document.title = "lumra";
renderList();
renderView();
renderFooter();
const startAbort = new AbortController();
window.addEventListener("pagehide", () => startAbort.abort());
getJson<FileEntry[]>("/api/files", startAbort.signal)
  .then((files) => {
    state.files = files;
    state.search = files.map((f) => f.id.toLowerCase());
    state.filesLoading = false;
    renderList();
    renderView();
    if (files.length > 0) selectFile(files[0].id);
  })
  .catch((e: Error) => {
    if (e.name === "AbortError") return;
    state.filesError = e.message;
    state.filesLoading = false;
    renderList();
    renderView();
    toast("Failed to load files", e.message);
  });
