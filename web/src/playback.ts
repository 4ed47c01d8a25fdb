// A file's audio and its playback. The waveform loads the audio (with the
// server's peaks when they come) and plays it through its media element; a copy
// decoded with Web Audio plays single intervals sample-exactly. Until that copy
// is ready an interval plays through the media element, paused at its end.
import { Peaks, getJson } from "./api";
import { clamp } from "./dom";
import { encodeId } from "./format";
import { Layout } from "./layout";
import { Repaint, state } from "./state";
import { toast } from "./toast";
import { Waveform } from "./waveform";

export function createPlayback(ui: Layout, wave: Waveform, repaint: Repaint) {
  const { ws } = wave;
  let fileAbort: AbortController | null = null;
  let audioBuffer: AudioBuffer | null = null;
  let audioContext: AudioContext | null = null;
  let bufferSource: AudioBufferSourceNode | null = null;
  let mediaStopAt: number | null = null;

  ws.on("timeupdate", (t) => {
    state.time = t;
    if (mediaStopAt !== null && t >= mediaStopAt) {
      mediaStopAt = null;
      ws.pause();
    }
    repaint.footer();
    repaint.tiers();
  });
  ws.on("play", () => {
    state.playing = true;
    repaint.footer();
  });
  ws.on("pause", () => {
    state.playing = bufferSource !== null;
    repaint.footer();
  });

  /**
   * Loads file `id` into the waveform, dropping any load still running.
   * `listDuration` (from the file list) stands in when the peaks have none.
   */
  function loadWaveform(id: string, listDuration: number): void {
    fileAbort?.abort();
    const abort = new AbortController();
    fileAbort = abort;
    audioBuffer = null;
    const peaksUrl = `/api/peaks/${encodeId(id)}?px=4000`;
    const audioUrl = `/api/audio/${encodeId(id)}`;
    const peaks = getJson<Peaks>(peaksUrl, abort.signal).catch((e: Error) => {
      if (e.name !== "AbortError") toast("Peaks unavailable, decoding in the browser", e.message, "warning");
      return null;
    });
    const audio = fetch(audioUrl, { signal: abort.signal })
      .then(async (r) => {
        if (!r.ok) throw new Error(`${r.status} ${r.statusText} for ${audioUrl}`);
        return await r.arrayBuffer();
      })
      .catch(() => null);
    Promise.all([peaks, audio]).then(async ([p, bytes]) => {
      if (abort.signal.aborted) return;
      const duration = p && p.duration > 0 ? p.duration : listDuration;
      if (duration > 0) state.duration = duration;
      const channel = p ? [Float32Array.from(p.peaks)] : undefined;
      try {
        if (bytes) {
          await ws.loadBlob(new Blob([bytes]), channel, channel ? duration : undefined);
          decodeForIntervals(bytes.slice(0), abort.signal);
        } else {
          await ws.load(audioUrl, channel, channel ? duration : undefined);
        }
        if (abort.signal.aborted) return;
        ws.zoom(state.zoom);
      } catch (e) {
        if (!abort.signal.aborted) {
          console.error(e);
          toast(`Could not decode ${id}`);
        }
      }
      repaint.footer();
      repaint.tiers();
    });
  }

  function decodeForIntervals(bytes: ArrayBuffer, signal: AbortSignal): void {
    audioContext ??= new AudioContext();
    audioContext
      .decodeAudioData(bytes)
      .then((buf) => {
        if (!signal.aborted) audioBuffer = buf;
      })
      .catch((e) => {
        if (!signal.aborted) {
          console.error(e);
          toast(`Could not decode ${state.currentId}`);
        }
      });
  }

  /** Stops an interval playing from the decoded copy, if one is. */
  function stopBuffer(): void {
    if (bufferSource) {
      const s = bufferSource;
      bufferSource = null;
      s.onended = null;
      try {
        s.stop();
      } catch {
        // already stopped
      }
    }
    state.playing = ws.isPlaying();
    repaint.footer();
  }

  function togglePlay(): void {
    if (bufferSource) {
      stopBuffer();
      return;
    }
    mediaStopAt = null;
    ws.playPause().catch((e) => console.error(e));
  }

  function seek(t: number): void {
    const d = state.duration || ws.getDuration();
    const time = clamp(t, 0, d);
    ws.setTime(time);
    state.time = time;
    repaint.footer();
    repaint.tiers();
  }

  /** Plays from `xmin` to `xmax` (clamped to the file) and leaves the playhead at the end. */
  async function playInterval(xmin: number, xmax: number): Promise<void> {
    const d = state.duration || ws.getDuration();
    const a = clamp(xmin, 0, d);
    const b = clamp(xmax, 0, d);
    stopBuffer();
    ws.pause();
    if (audioBuffer && audioContext) {
      await audioContext.resume().catch(() => undefined);
      const source = audioContext.createBufferSource();
      source.buffer = audioBuffer;
      source.connect(audioContext.destination);
      const started = audioContext.currentTime;
      const ctx = audioContext;
      bufferSource = source;
      // The playhead is at the span's start from the first frame of playback.
      ws.setTime(a);
      state.time = a;
      state.playing = true;
      source.onended = () => {
        if (bufferSource !== source) return;
        bufferSource = null;
        ws.setTime(b);
        state.time = b;
        state.playing = false;
        repaint.footer();
        repaint.tiers();
      };
      source.start(0, a, Math.max(0, b - a));
      const tick = () => {
        if (bufferSource !== source) return;
        const t = Math.min(b, a + (ctx.currentTime - started));
        ws.setTime(t);
        state.time = t;
        repaint.footer();
        repaint.tiers();
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      return;
    }
    const media = ws.getMediaElement();
    await new Promise<void>((resolve) => {
      const done = () => {
        media.removeEventListener("seeked", done);
        resolve();
      };
      media.addEventListener("seeked", done);
      setTimeout(done, 250);
      ws.setTime(a);
    });
    mediaStopAt = b;
    ws.play().catch((e) => console.error(e));
  }

  /** Stops whatever plays, before another file is shown. */
  function stopAll(): void {
    stopBuffer();
    ws.pause();
  }

  ui.playButton.addEventListener("click", () => togglePlay());

  return {
    loadWaveform,
    stopBuffer,
    stopAll,
    togglePlay,
    seek,
    playInterval,
    /** Forgets the end at which the media element was to pause. */
    clearMediaStop: () => {
      mediaStopAt = null;
    },
    intervalAudioReady: () => audioBuffer !== null,
  };
}

export type Playback = ReturnType<typeof createPlayback>;
