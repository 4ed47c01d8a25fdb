// What the viewer has loaded, shows and has selected: one object that the
// modules read and change, then repaint the parts they touched. The browser
// tests read it through the test build's hooks (main.ts).
import { FileEntry, TextGrid } from "./api";

export type Theme = "light" | "dark";

export interface Selection {
  tier: number;
  index: number;
  xmin: number;
  xmax: number;
  text: string;
}

export const state = {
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
  theme: "dark" as Theme,
};

/** The repaints a change of time, zoom, scroll or selection asks for. */
export interface Repaint {
  /** The footer and the play button, at once. */
  footer(): void;
  /** The tier canvas, on the next animation frame (calls in between collapse). */
  tiers(): void;
}
