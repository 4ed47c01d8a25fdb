// The file list: the search box's filter and a virtual list of rows (only the
// rows in view, with a margin, are in the document).
import { FileEntry } from "./api";
import { el } from "./dom";
import { formatShort } from "./format";
import { Layout } from "./layout";
import { state } from "./state";

const ROW_HEIGHT = 48;

/** The files whose id holds every word of the applied query (case-insensitive), in list order. */
export function filtered(): FileEntry[] {
  const q = state.appliedQuery.trim().toLowerCase();
  if (!q) return state.files;
  const words = q.split(/\s+/);
  return state.files.filter((_, i) => words.every((w) => state.search[i].includes(w)));
}

/** `onSelect` is called with the id of a clicked row. */
export function createFileList(ui: Layout, onSelect: (id: string) => void) {
  const { listScroller, listSpacer, searchBox } = ui;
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
      row.addEventListener("click", () => onSelect(f.id));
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

  return { renderList, scrollCurrentIntoView };
}

export type FileList = ReturnType<typeof createFileList>;
