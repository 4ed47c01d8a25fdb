// The tiers of the current TextGrid, painted on one canvas under the waveform
// and sharing its time axis: one band per tier, a box per interval with its
// label where it fits, the playhead across all. Hovering shows an interval's
// text and times; a click selects the interval and plays it; the wheel scrolls,
// and zooms with Ctrl or ⌘.
import { Interval } from "./api";
import { clamp, css } from "./dom";
import { formatLength, formatTime, isSilence } from "./format";
import { Layout } from "./layout";
import { state } from "./state";
import { Waveform } from "./waveform";

const TIER_STRIDE = 50;
const TIER_BAND = 46;
const TIER_TOP = 4;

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

export interface TierActions {
  renderFooter(): void;
  playInterval(xmin: number, xmax: number): Promise<void>;
}

export function createTiers(ui: Layout, wave: Waveform, actions: TierActions) {
  const { tierWrap, tierCanvas, tierTooltip, tierEmpty } = ui;
  const { ws, pixelsPerSecond, setZoom } = wave;
  let hover: { tier: number; index: number } | null = null;
  let drawPending = false;

  /** Paints on the next animation frame; calls until then collapse into one. */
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

  /** The interval under the pointer: inside a tier's band and within [xmin, xmax). */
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
    actions.renderFooter();
    drawTiers();
    void actions.playInterval(hit.iv.xmin, hit.iv.xmax);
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

  return { draw: drawTiers };
}

export type Tiers = ReturnType<typeof createTiers>;
