// The page's fixed structure: header, file list pane, divider, view pane with
// the file view (toolbar, waveform, tiers), footer. Built once; each module
// fills and listens to the parts it owns.
import { clamp, el, icon } from "./dom";
import { toasts } from "./toast";

function hint(key: string, text: string): HTMLElement {
  return el("span", { class: "hint" }, [el("kbd", {}, [key]), " ", text]);
}

/** Builds the page into `root`. */
export function buildLayout(root: HTMLElement) {
  const badge = el("span", { class: "badge" });
  const themeButton = el("button", { class: "icon-button", type: "button" });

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

  return {
    badge,
    themeButton,
    searchBox,
    listScroller,
    listSpacer,
    listPane,
    divider,
    viewPane,
    panes,
    footPlay,
    footTime,
    footZoom,
    footSel,
    playButton,
    zoomOutButton,
    zoomInButton,
    fileTitle,
    spinner,
    waveHost,
    tierWrap,
    tierCanvas,
    tierTooltip,
    tierEmpty,
    fileView,
  };
}

export type Layout = ReturnType<typeof buildLayout>;

/** Dragging the divider resizes the list pane (12 to 40 % of the width). */
export function installDivider(ui: Layout, onResize: () => void): void {
  const { divider, panes, listPane } = ui;
  let listPercent = 22;
  divider.addEventListener("pointerdown", (e) => {
    divider.setPointerCapture(e.pointerId);
    const move = (ev: PointerEvent) => {
      const rect = panes.getBoundingClientRect();
      listPercent = clamp(((ev.clientX - rect.left) / rect.width) * 100, 12, 40);
      listPane.style.width = `${listPercent}%`;
      onResize();
    };
    const up = () => {
      divider.removeEventListener("pointermove", move);
      divider.removeEventListener("pointerup", up);
    };
    divider.addEventListener("pointermove", move);
    divider.addEventListener("pointerup", up);
  });
}
