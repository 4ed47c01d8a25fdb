// The waveform (WaveSurfer) and the time axis it sets for the whole view: zoom
// in pixels per second, horizontal scroll, and keeping a time in view.
import WaveSurfer from "wavesurfer.js";
import { clamp, css } from "./dom";
import { Layout } from "./layout";
import { Repaint, state } from "./state";

const ZOOM_MIN = 4;
const ZOOM_MAX = 4000;

export function createWaveform(ui: Layout, repaint: Repaint) {
  const { waveHost, zoomOutButton, zoomInButton } = ui;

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

  ws.on("ready", (d) => {
    if (d > 0) state.duration = d;
    repaint.footer();
    repaint.tiers();
  });
  ws.on("scroll", () => repaint.tiers());
  ws.on("zoom", () => repaint.tiers());
  ws.on("error", (e) => console.error(e));

  /** Pixels per second of the drawn waveform (its whole width over the duration). */
  function pixelsPerSecond(): number {
    const d = state.duration || ws.getDuration();
    const width = ws.getWrapper().scrollWidth || waveHost.clientWidth;
    return d > 0 ? width / d : state.zoom;
  }

  /** Zooms to `z` px/s (clamped to 4..4000), keeping `time` under `pointerX` (default: the middle). */
  function setZoom(z: number, time: number, pointerX?: number): void {
    state.zoom = clamp(z, ZOOM_MIN, ZOOM_MAX);
    const x = pointerX ?? waveHost.clientWidth / 2;
    if (ws.getDuration() > 0) {
      ws.zoom(state.zoom);
      ws.setScroll(Math.max(0, time * pixelsPerSecond() - x));
    }
    repaint.footer();
    repaint.tiers();
  }

  /** Scrolls so that `t` is at least a margin (120 px, or a quarter of the width) inside the view. */
  function reveal(t: number): void {
    const width = waveHost.clientWidth;
    const margin = Math.min(120, width * 0.25);
    const x = t * pixelsPerSecond() - ws.getScroll();
    if (x < margin) ws.setScroll(Math.max(0, t * pixelsPerSecond() - margin));
    else if (x > width - margin) ws.setScroll(t * pixelsPerSecond() - width + margin);
  }

  /** Takes the waveform's colours from the current theme. */
  function applyColors(): void {
    ws.setOptions({ waveColor: css("--wave"), progressColor: css("--wave-played"), cursorColor: css("--cursor") });
  }

  zoomOutButton.addEventListener("click", () => setZoom(state.zoom / 1.5, state.time));
  zoomInButton.addEventListener("click", () => setZoom(state.zoom * 1.5, state.time));

  return { ws, pixelsPerSecond, setZoom, reveal, applyColors };
}

export type Waveform = ReturnType<typeof createWaveform>;
