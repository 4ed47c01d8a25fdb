// The viewer's JSON API, same origin.

export interface FileEntry {
  id: string;
  audio: string;
  textgrid: string | null;
  duration: number | null;
}

export interface Interval {
  xmin: number;
  xmax: number;
  text: string;
}

export interface Tier {
  name: string;
  xmin: number;
  xmax: number;
  intervals: Interval[];
}

export interface TextGrid {
  xmin: number;
  xmax: number;
  tiers: Tier[];
}

export interface Peaks {
  sample_rate: number;
  duration: number;
  peaks: number[];
}

export async function getJson<T>(url: string, signal?: AbortSignal): Promise<T> {
  let response: Response;
  try {
    response = await fetch(url, { headers: { Accept: "application/json" }, signal });
  } catch (e) {
    if ((e as Error).name === "AbortError") throw e;
    throw new Error(`Cannot reach the lumra server (${url})`);
  }
  if (response.status < 200 || response.status > 299) {
    throw new Error(`${response.status} ${response.statusText} for ${url}`);
  }
  try {
    return (await response.json()) as T;
  } catch (e) {
    if ((e as Error).name === "AbortError") throw e;
    throw new Error(`Malformed JSON from ${url}`);
  }
}
