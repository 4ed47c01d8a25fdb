// The view pane (the file view, or what to do when there is nothing to show)
// and the footer with play state, time, zoom and the selected interval.
import { el, icon } from "./dom";
import { formatLength, formatTime } from "./format";
import { Layout } from "./layout";
import { state } from "./state";

export function createView(ui: Layout) {
  const { badge, viewPane, fileView, footPlay, footTime, footZoom, footSel, playButton } = ui;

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

  return { renderView, renderFooter };
}

export type View = ReturnType<typeof createView>;
