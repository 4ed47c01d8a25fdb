// Time and length texts of the viewer.

function safe(t: number): number {
  return Number.isFinite(t) && t >= 0 ? t : 0;
}

/** m:ss.sss — 75.5 s gives "1:15.500". */
export function formatTime(t: number): string {
  const s = safe(t);
  const m = Math.floor(s / 60);
  const rest = s - m * 60;
  return `${m}:${rest.toFixed(3).padStart(6, "0")}`;
}

/** m:ss with whole seconds. */
export function formatShort(t: number): string {
  const s = Math.floor(safe(t));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** "350 ms" under a second, else "1.25 s". */
export function formatLength(t: number): string {
  const s = safe(t);
  return s < 1 ? `${Math.round(s * 1000)} ms` : `${s.toFixed(2)} s`;
}

/** Silence-like interval texts are drawn muted and skipped by navigation. */
export function isSilence(text: string): boolean {
  const t = text.trim().toLowerCase();
  return t === "" || t === "sil" || t === "sp" || t === "spn" || t === "<eps>";
}

/** Percent-encodes each "/"-separated piece of an id, keeping the slashes. */
export function encodeId(id: string): string {
  return id.split("/").map(encodeURIComponent).join("/");
}
