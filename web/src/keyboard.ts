// Keyboard commands, outside text fields and without Alt, Ctrl or ⌘:
//   Space        play or pause
//   ← →          previous or next interval of the navigation tier (Shift: and play it)
//   [ ]          previous or next file of the filtered list
//   /            focus the search box
import { FileEntry } from "./api";
import { isSilence } from "./format";
import { state } from "./state";

export interface KeyboardActions {
  searchBox: HTMLInputElement;
  togglePlay(): void;
  seek(t: number): void;
  reveal(t: number): void;
  playInterval(xmin: number, xmax: number): Promise<void>;
  /** The files `[` and `]` step through. */
  filtered(): FileEntry[];
  /** Stops playback before another file is shown. */
  stopAll(): void;
  selectFile(id: string): void;
}

function inTextField(): boolean {
  const a = document.activeElement;
  return a instanceof HTMLInputElement || a instanceof HTMLTextAreaElement || (a as HTMLElement | null)?.isContentEditable === true;
}

/** The tier stepped through: the one last stepped on, else the first whose name holds "phone", else the last. */
function navigationTier(): number | null {
  const tiers = state.textgrid?.tiers;
  if (!tiers || tiers.length === 0) return null;
  if (state.navTier !== null && state.navTier < tiers.length) return state.navTier;
  const phone = tiers.findIndex((t) => t.name.toLowerCase().includes("phone"));
  return phone >= 0 ? phone : tiers.length - 1;
}

export function installKeyboard(actions: KeyboardActions): void {
  const { searchBox } = actions;

  // Selects the next (previous) interval that is not silence, or failing that
  // the next (previous) one, moves the playhead to its start and keeps it in view.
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
    actions.seek(iv.xmin);
    actions.reveal(iv.xmin);
    if (play) void actions.playInterval(iv.xmin, iv.xmax);
  }

  function stepFile(forward: boolean): void {
    const list = actions.filtered();
    if (list.length === 0) return;
    const i = list.findIndex((f) => f.id === state.currentId);
    let next: number;
    if (i < 0) next = forward ? 0 : list.length - 1;
    else next = forward ? i + 1 : i - 1;
    if (next < 0 || next >= list.length) return;
    actions.stopAll();
    actions.selectFile(list[next].id);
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
        actions.togglePlay();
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
}
