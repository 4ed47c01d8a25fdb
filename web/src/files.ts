// Which file is shown: loading the file list at start and switching to a file
// (its TextGrid and audio load, anything still loading for the last is dropped).
import { FileEntry, TextGrid, getJson } from "./api";
import { encodeId } from "./format";
import { Layout } from "./layout";
import { FileList } from "./list";
import { Playback } from "./playback";
import { state } from "./state";
import { toast } from "./toast";
import { View } from "./view";

export interface FileDeps {
  list: FileList;
  view: View;
  playback: Playback;
  drawTiers(): void;
}

export function createFiles(ui: Layout, deps: FileDeps) {
  const { fileTitle, spinner } = ui;
  const { list, view, playback } = deps;
  let textgridAbort: AbortController | null = null;

  function selectFile(id: string): void {
    if (id === state.currentId) return;
    playback.stopBuffer();
    playback.clearMediaStop();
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
    list.renderList();
    list.scrollCurrentIntoView();
    view.renderView();
    view.renderFooter();
    deps.drawTiers();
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
        deps.drawTiers();
      });
    playback.loadWaveform(id, entry?.duration ?? 0);
  }

  /** Fetches the file list and shows the first file; a page being left cancels it. */
  function loadFileList(): void {
    const startAbort = new AbortController();
    window.addEventListener("pagehide", () => startAbort.abort());
    getJson<FileEntry[]>("/api/files", startAbort.signal)
      .then((files) => {
        state.files = files;
        state.search = files.map((f) => f.id.toLowerCase());
        state.filesLoading = false;
        list.renderList();
        view.renderView();
        if (files.length > 0) selectFile(files[0].id);
      })
      .catch((e: Error) => {
        if (e.name === "AbortError") return;
        state.filesError = e.message;
        state.filesLoading = false;
        list.renderList();
        view.renderView();
        toast("Failed to load files", e.message);
      });
  }

  return { selectFile, loadFileList };
}
