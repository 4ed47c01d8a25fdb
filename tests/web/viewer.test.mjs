// Browser tests of the viewer page: headless Debian chromium driven by
// playwright-core against a real server (lumra_test_serve) on a free loopback
// port, over a folder of generated speech (espeak-ng) with TextGrids written by
// lumra's own writer. A screenshot goes to $LUMRA_WEB_OUT/viewer.png.
//
// The page's state and geometry hooks exist only in the test build of the web
// application (`vite build --mode test`, built here into $LUMRA_WEB_OUT/dist):
// the page and its assets come from that build, the API from the server. The
// empty-folder test loads the production page the server embeds, and checks that
// it has no hooks. Every wait is for a condition, with a generous timeout that
// only guards against a hang.
//
//   LUMRA_TEST_SERVE=build/tests/lumra_test_serve LUMRA_WEB_OUT=build/web-test \
//     node --test tests/web/viewer.test.mjs
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = process.env.LUMRA_SOURCE_DIR ?? path.resolve(here, "../..");
const serveBin = process.env.LUMRA_TEST_SERVE ?? path.join(source, "build/tests/lumra_test_serve");
const outDir = process.env.LUMRA_WEB_OUT ?? path.join(source, "build/web-test");
const chromiumPath = process.env.LUMRA_CHROMIUM ?? "/usr/bin/chromium";

// Generated speech (espeak-ng, sox): make_corpus.py exits with 77 when a tool is
// missing, and the tests then skip, like the C++ suites.
const generated = path.join(outDir, "generated");
let skip = !existsSync(chromiumPath) ? `chromium not found at ${chromiumPath}` : false;
if (!skip) {
  mkdirSync(outDir, { recursive: true });
  const made = spawnSync("python3", [path.join(source, "tests/fixtures/make_corpus.py"), generated], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  if (made.status === 77) skip = "espeak-ng, sox or pocketsphinx-en-us missing: no generated corpus";
  else assert.equal(made.status, 0, "make_corpus.py failed");
}

const require = createRequire(path.join(source, "web/package.json"));

// The test build of the web application.
const testDist = path.join(outDir, "dist");
if (!skip) {
  const vite = spawnSync(
    process.execPath,
    [path.join(source, "web/node_modules/vite/bin/vite.js"), "build", "--mode", "test", "--outDir", testDist, "--emptyOutDir",
      "--logLevel", "warn"],
    { cwd: path.join(source, "web"), stdio: ["ignore", "inherit", "inherit"] },
  );
  assert.equal(vite.status, 0, "the test build of the web application failed");
}

async function waitFor(page, fn, arg, timeout = 60000) {
  return page.waitForFunction(fn, arg, { timeout, polling: 50 });
}

// Resolves after the page has painted `n` more frames.
function frames(page, n = 2) {
  return page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const next = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1)));
        next(count);
      }),
    n,
  );
}

// The address a started server prints on its standard output.
function serverUrl(server) {
  return new Promise((resolve, reject) => {
    let text = "";
    server.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/url (http:\/\/\S+)/);
      if (m) resolve(m[1]);
    });
    server.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
}

// Headless chromium on the profile folder `profile`, kept off the network
// services it reaches by default; `options` adds launch options and arguments.
function launchChromium(profile, { args = [], ...options } = {}) {
  const { chromium } = require("playwright-core");
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    ...options,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...args,
    ],
  });
}

describe("viewer page", { skip }, () => {
  let server;
  let context;
  let page;
  let profile;
  let files;
  const consoleErrors = [];

  before(async () => {
    // TextGrids written by lumra's own writer beside copies of the audio.
    const served = path.join(outDir, "served");
    rmSync(served, { recursive: true, force: true });
    const fixture = spawnSync(serveBin, ["make-fixture", path.join(generated, "corpus"), served], {
      stdio: "inherit",
    });
    assert.equal(fixture.status, 0, "make-fixture failed");

    server = spawn(serveBin, ["serve", served], { stdio: ["ignore", "pipe", "inherit"] });
    const url = await serverUrl(server);

    profile = mkdtempSync(path.join(tmpdir(), "lumra-chromium-"));
    context = await launchChromium(profile, {
      viewport: { width: 1400, height: 860 },
      args: ["--autoplay-policy=no-user-gesture-required"],
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.on("console", (m) => {
      if (m.type() === "error") consoleErrors.push(m.text());
    });
    // Nothing but the viewer's own origin may be reached; the page and its
    // assets come from the test build, the API from the server.
    await page.route("**/*", (route) => {
      const target = route.request().url();
      if (!target.startsWith(url)) return route.abort("blockedbyclient");
      const { pathname } = new URL(target);
      if (pathname.startsWith("/api/")) return route.continue();
      const file = path.join(testDist, pathname === "/" ? "index.html" : decodeURIComponent(pathname));
      return file.startsWith(testDist + path.sep) && existsSync(file) ? route.fulfill({ path: file }) : route.continue();
    });
    await page.goto(url);
    files = await (await fetch(`${url}/api/files`)).json();
  });

  after(async () => {
    await context?.close();
    server?.kill("SIGTERM");
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  it("lists every recording", async () => {
    assert.equal(files.length, 32);
    await waitFor(page, (n) => window.__lumra.files.length === n, files.length);
    assert.equal(await page.locator(".badge").textContent(), "32 files");
    // The list draws only visible rows: scroll through it and collect them all.
    const seen = new Set();
    const scroller = page.locator(".list-scroller");
    for (let top = 0; top < 32 * 48 + 48; top += 240) {
      await scroller.evaluate((e, t) => (e.scrollTop = t), top);
      // Wait for the rows of this position: eight beyond each edge of the view.
      await waitFor(page, (n) => {
        const e = document.querySelector(".list-scroller");
        const shown = [...document.querySelectorAll(".row[data-id]")].map((r) => parseInt(r.style.top, 10) / 48);
        const first = Math.max(0, Math.floor(e.scrollTop / 48) - 8);
        const last = Math.min(n, Math.ceil((e.scrollTop + e.clientHeight) / 48) + 8) - 1;
        return shown.length > 0 && Math.min(...shown) === first && Math.max(...shown) === last;
      }, files.length);
      for (const id of await page.locator(".row[data-id]").evaluateAll((rows) => rows.map((r) => r.dataset.id)))
        seen.add(id);
    }
    assert.deepEqual([...seen].sort(), files.map((f) => f.id).sort());
    await scroller.evaluate((e) => (e.scrollTop = 0));
  });

  it("selecting a recording draws its waveform and both tiers", async () => {
    const id = files[2].id;
    await page.locator(`.row[data-id="${id}"]`).click();
    await waitFor(page, (i) => window.__lumra.currentId === i && window.__lumra.textgrid !== null, id);
    const names = await page.evaluate(() => window.__lumra.textgrid.tiers.map((t) => t.name));
    assert.deepEqual(names, ["words", "phones"]);
    // The waveform canvases hold drawn bars.
    await waitFor(page, () =>
      window.__lumraView.waveCanvases().some((c) => {
        const g = c.getContext("2d");
        if (!g || c.width === 0 || c.height === 0) return false;
        const d = g.getImageData(0, 0, c.width, c.height).data;
        for (let i = 3; i < d.length; i += 4) if (d[i] > 0) return true;
        return false;
      }),
    );
    // Both tier bands are painted, with labels drawn in the words band.
    const bands = await page.locator(".tier-canvas").evaluate((c) => {
      const g = c.getContext("2d");
      const dpr = window.devicePixelRatio || 1;
      const count = (top) => {
        const d = g.getImageData(0, Math.round((top + 10) * dpr), c.width, Math.round(26 * dpr)).data;
        const colours = new Set();
        for (let i = 0; i < d.length; i += 16) colours.add(`${d[i]},${d[i + 1]},${d[i + 2]}`);
        return colours.size;
      };
      return [count(4), count(54), c.height / dpr];
    });
    assert.ok(bands[0] > 3 && bands[1] > 3, `tier bands look empty: ${bands}`);
    assert.equal(bands[2], 2 * 50 + 4);
  });

  it("clicking an interval plays exactly that span", async () => {
    const word = await page.evaluate(() => {
      const iv = window.__lumra.textgrid.tiers[0].intervals[2];
      return { xmin: iv.xmin, xmax: iv.xmax, text: iv.text };
    });
    // Wait until the audio is decoded for interval playback, then click the box.
    await waitFor(page, () => window.__lumraView.media().duration > 0 && window.__lumraView.intervalAudioReady());
    const box = await page.locator(".tier-canvas").boundingBox();
    const x = await page.evaluate(
      (w) => ((w.xmin + w.xmax) / 2) * window.__lumraView.pixelsPerSecond() - window.__lumraView.scroll(),
      word,
    );
    // The page records the playhead once a frame until playback has started
    // and stopped again.
    await page.evaluate(() => {
      const rec = (window.__playback = { samples: [], started: false, done: false });
      const tick = () => {
        const s = {
          t: window.__lumra.time,
          media: window.__lumraView.media().currentTime,
          playing: window.__lumra.playing,
        };
        rec.samples.push(s);
        if (s.playing) rec.started = true;
        else if (rec.started) return void (rec.done = true);
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await page.mouse.click(box.x + x, box.y + 4 + 23);
    await waitFor(page, () => window.__playback.done);
    const samples = await page.evaluate(() => window.__playback.samples);
    const selection = await page.evaluate(() => window.__lumra.selection);
    assert.equal(selection.tier, 0);
    assert.equal(selection.text, word.text);
    const playing = samples.filter((s) => s.playing);
    assert.ok(playing.length > 2, "playback never started");
    for (const s of playing) {
      assert.ok(s.t >= word.xmin - 0.02 && s.t <= word.xmax + 0.02, `playhead ${s.t} outside ${word.xmin}..${word.xmax}`);
      assert.ok(s.media >= word.xmin - 0.05 && s.media <= word.xmax + 0.05, `audio time ${s.media} outside the span`);
    }
    assert.ok(new Set(playing.map((s) => s.t.toFixed(3))).size > 2, "the playhead did not move");
    const last = samples.at(-1);
    assert.equal(last.playing, false, "playback did not stop at the end of the span");
    assert.ok(Math.abs(last.media - word.xmax) < 0.05, `audio stopped at ${last.media}, not ${word.xmax}`);
    assert.match(await page.locator(".foot-sel").textContent(), new RegExp(`${word.text} `));
  });

  it("keyboard: intervals, files, search and play", async () => {
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("Escape");
    await page.evaluate(() => document.activeElement?.blur());
    const before = await page.evaluate(() => window.__lumra.selection);
    await page.keyboard.press("ArrowRight");
    const right = await page.evaluate(() => window.__lumra.selection);
    // Navigation moves on the phones tier.
    assert.equal(right.tier, 1);
    assert.ok(right.xmin > 0);
    assert.notEqual(right.text.trim(), "");
    await page.keyboard.press("ArrowRight");
    const right2 = await page.evaluate(() => window.__lumra.selection);
    assert.ok(right2.xmin > right.xmin);
    await page.keyboard.press("ArrowLeft");
    assert.equal((await page.evaluate(() => window.__lumra.selection)).xmin, right.xmin);
    assert.ok(Math.abs((await page.evaluate(() => window.__lumra.time)) - right.xmin) < 1e-6);
    assert.notDeepEqual(before, right);

    const current = await page.evaluate(() => window.__lumra.currentId);
    const index = files.findIndex((f) => f.id === current);
    await page.keyboard.press("]");
    assert.equal(await page.evaluate(() => window.__lumra.currentId), files[index + 1].id);
    await page.keyboard.press("[");
    assert.equal(await page.evaluate(() => window.__lumra.currentId), files[index].id);

    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Search files");
    await page.keyboard.type("beth 03");
    await waitFor(page, () => document.querySelectorAll(".row[data-id]").length === 1);
    assert.equal(await page.locator(".row[data-id]").getAttribute("data-id"), "beth/beth-03");
    // Keys typed in the search box do not navigate.
    assert.equal(await page.evaluate(() => window.__lumra.currentId), files[index].id);
    await page.keyboard.press("]");  // typed into the box, not a file change
    assert.equal(await page.evaluate(() => window.__lumra.currentId), files[index].id);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".search").inputValue(), "");
    await waitFor(page, () => document.querySelectorAll(".row[data-id]").length > 1);

    await waitFor(page, () => window.__lumra.textgrid !== null);
    await page.keyboard.press("Space");
    await waitFor(page, () => window.__lumra.playing === true);
    await waitFor(page, () => window.__lumra.time > 0);
    await page.keyboard.press("Space");
    await waitFor(page, () => window.__lumra.playing === false);
    assert.ok((await page.evaluate(() => window.__lumra.time)) > 0);
  });

  it("theme toggles and a screenshot is saved", async () => {
    await page.keyboard.press("ArrowRight");
    const button = page.getByRole("button", { name: "Switch to light theme" });
    await button.click();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
    assert.equal(await page.evaluate(() => localStorage.getItem("lumra-theme")), "light");
    await page.getByRole("button", { name: "Switch to dark theme" }).click();
    await page.getByRole("button", { name: "Switch to light theme" }).waitFor();
    await frames(page);
    const file = path.join(outDir, "viewer.png");
    await page.screenshot({ path: file });
    assert.ok(existsSync(file));
    assert.deepEqual(consoleErrors, []);
  });
});

describe("viewer page on an empty folder", { skip }, () => {
  let server;
  let context;
  let profile;
  let empty;

  after(async () => {
    await context?.close();
    server?.kill("SIGTERM");
    for (const dir of [profile, empty]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("explains how to get aligned files", async () => {
    empty = mkdtempSync(path.join(tmpdir(), "lumra-empty-"));
    server = spawn(serveBin, ["serve", empty], { stdio: ["ignore", "pipe", "inherit"] });
    const url = await serverUrl(server);
    profile = mkdtempSync(path.join(tmpdir(), "lumra-chromium-"));
    context = await launchChromium(profile);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(url);
    await page.getByText("Nothing to show yet").waitFor();
    // The production page the server embeds carries no test hooks.
    assert.deepEqual(await page.evaluate(() => [typeof window.__lumra, typeof window.__lumraView]), [
      "undefined",
      "undefined",
    ]);
    // Nor their code: the test-only branch is dropped from the bundle, not just skipped.
    const scripts = await page.evaluate(() =>
      Promise.all(Array.from(document.scripts, async (s) => (s.src ? (await fetch(s.src)).text() : s.textContent))),
    );
    assert.ok(scripts.length > 0);
    for (const text of scripts) assert.ok(!text.includes("__lumra"), "the production script holds a test hook");
    assert.equal(await page.locator(".badge").textContent(), "0 files");
    assert.equal(await page.locator(".list-empty").textContent(), "No aligned files.");
    assert.equal(
      await page.locator(".command code").textContent(),
      "lumra align corpus/ model.lumra -o out/ && lumra serve out/",
    );
    await page.getByRole("button", { name: "Copy command" }).waitFor();
    await page.getByText("lumra pairs each x.TextGrid with x.wav / .flac / .mp3, recursively.").waitFor();
  });
});
