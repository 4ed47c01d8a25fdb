// Short notices in a corner of the page, gone after six seconds.
import { el } from "./dom";

export const toasts = el("div", { class: "toasts", role: "status" });

export function toast(title: string, description?: string, kind: "error" | "warning" = "error"): void {
  const t = el("div", { class: `toast ${kind}` }, [el("div", { class: "toast-title" }, [title])]);
  if (description) t.append(el("div", { class: "toast-text" }, [description]));
  toasts.append(t);
  setTimeout(() => t.remove(), 6000);
}
