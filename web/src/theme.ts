// The light and dark themes: kept in localStorage ("lumra-theme"), dark unless
// light was chosen; the header's button switches between them.
import { icon } from "./dom";
import { state, Theme } from "./state";

export function readTheme(): Theme {
  try {
    const v = localStorage.getItem("lumra-theme");
    return v === "light" || v === "dark" ? v : "dark";
  } catch {
    return "dark";
  }
}

/**
 * Wires `button` to switch the theme and returns the function that applies one;
 * `onApplied` repaints what draws with the theme's colours outside CSS.
 */
export function installTheme(button: HTMLButtonElement, onApplied: () => void): (theme: Theme) => void {
  function applyTheme(theme: Theme): void {
    state.theme = theme;
    document.documentElement.classList.toggle("dark", theme === "dark");
    document.documentElement.style.colorScheme = theme;
    try {
      localStorage.setItem("lumra-theme", theme);
    } catch {
      // storage may be unavailable
    }
    button.replaceChildren(icon(theme === "dark" ? "sun" : "moon"));
    button.setAttribute("aria-label", theme === "dark" ? "Switch to light theme" : "Switch to dark theme");
    button.title = button.getAttribute("aria-label")!;
    onApplied();
  }
  button.addEventListener("click", () => applyTheme(state.theme === "dark" ? "light" : "dark"));
  return applyTheme;
}
