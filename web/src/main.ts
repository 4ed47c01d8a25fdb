// The viewer page: builds the layout and wires the modules to one another.
//
//   layout     the page's fixed structure        list       the file list and its search
//   view       view pane and footer              files      which file is shown, the start-up load
//   waveform   waveform, zoom and scroll         tiers      tier canvas: paint and hit test
//   playback   audio loading and playing         keyboard   keyboard commands
//   theme      light and dark                    state      what is loaded, shown and selected
import "@fontsource-variable/geist";
import "./style.css";
import { createFiles } from "./files";
import { installKeyboard } from "./keyboard";
import { buildLayout, installDivider } from "./layout";
import { createFileList, filtered } from "./list";
import { createPlayback } from "./playback";
import { Repaint, state } from "./state";
import { installTheme, readTheme } from "./theme";
import { createTiers } from "./tiers";
import { createView } from "./view";
import { createWaveform } from "./waveform";

// Some modules call into ones made after them (the tiers repaint on a time
// update, a row click selects a file); those calls come from events, which
// start once everything below is made.
const ui = buildLayout(document.getElementById("root")!);
const view = createView(ui);
const repaint: Repaint = { footer: () => view.renderFooter(), tiers: () => tiers.draw() };
const wave = createWaveform(ui, repaint);
const playback = createPlayback(ui, wave, repaint);
const tiers = createTiers(ui, wave, { renderFooter: view.renderFooter, playInterval: playback.playInterval });
const list = createFileList(ui, (id) => files.selectFile(id));
const files = createFiles(ui, { list, view, playback, drawTiers: tiers.draw });
installDivider(ui, tiers.draw);
installKeyboard({
  searchBox: ui.searchBox,
  togglePlay: playback.togglePlay,
  seek: playback.seek,
  reveal: wave.reveal,
  playInterval: playback.playInterval,
  filtered,
  stopAll: playback.stopAll,
  selectFile: files.selectFile,
});
const applyTheme = installTheme(ui.themeButton, () => {
  wave.applyColors();
  tiers.draw();
});

// The state and geometry that the browser tests read. Only the test build
// (`vite build --mode test`) has them: the production bundle leaves this out.
if (import.meta.env.MODE === "test") {
  const hooks = window as unknown as { __lumra: typeof state; __lumraView: object };
  hooks.__lumra = state;
  hooks.__lumraView = {
    pixelsPerSecond: wave.pixelsPerSecond,
    scroll: () => wave.ws.getScroll(),
    media: () => wave.ws.getMediaElement(),
    intervalAudioReady: playback.intervalAudioReady,
    waveCanvases: () => Array.from(ui.waveHost.querySelector("div")?.shadowRoot?.querySelectorAll("canvas") ?? []),
  };
}

applyTheme(readTheme());
document.title = "lumra";
list.renderList();
view.renderView();
view.renderFooter();
files.loadFileList();
