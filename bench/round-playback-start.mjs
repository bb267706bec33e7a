#!/usr/bin/env node
// How long a recorded round takes to start playing in Chromium after the click, on the real backend and the
// simulated camera: first views (the round's WebM made while it plays; the cache is removed between them) and cached
// views. Records one round of QUELZO_ROUND_SECONDS (60 by default, about 58 MB a second in a temporary folder).
//   node bench/round-playback-start.mjs            (after a build; QUELZO_BINARY names another one)
// Prints the median and every time, in milliseconds.
import { readdirSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { startBackend } from "../frontend/tests/backend.mjs";
import { launch, median, PC, watchedPage } from "../frontend/tests/browser.mjs";

const SECONDS = Number(process.env.QUELZO_ROUND_SECONDS ?? 60);
const RUNS = Number(process.env.QUELZO_RUNS ?? 5);
const SCRIPT = { loop: true, frames: 315, pulses: [{ frame: 100, x: 330, y: 170, duration: 4, radius: 6 }] };

const find = (dir, name) => {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = find(path, name);
      if (found) return found;
    }
  }
  return null;
};

const backend = await startBackend({ script: SCRIPT });
const browser = await launch();
try {
  const { user } = await backend.api("/api/users", { name: "Ada" });
  await backend.api("/api/recording/enable", {});
  await backend.api("/api/training/start", { shooter_id: user.id });
  const { match_id: matchId } = await backend.api("/api/match/start", { game_type: "warm_up" });
  await backend.api("/api/recording/start-round", {});
  await new Promise((ok) => setTimeout(ok, SECONDS * 1000));
  await backend.api("/api/match/end", {});
  const folder = find(join(backend.root, "data"), matchId);
  const times = { first: [], cached: [] };
  for (let run = 0; run < 2 * RUNS; run++) {
    const first = run < RUNS;
    if (first) rmSync(join(folder, "round_01.webm"), { force: true });
    const { page, close } = await watchedPage(browser, PC);
    await page.goto(backend.url + "/#/recordings");
    await page.getByRole("button", { name: /^Regarder la vidéo du/ }).click();
    const button = page.getByRole("button", { name: /^▶ Manche 1/ });
    await button.waitFor();
    await page.evaluate(() => {
      window.__playing = null;
      document.addEventListener("playing", () => (window.__playing ??= performance.now()), { capture: true });
      window.__clicked = performance.now();
    });
    await button.click();
    const ms = await (await page.waitForFunction(() => window.__playing && window.__playing - window.__clicked, null, { timeout: 60000 })).jsonValue();
    times[first ? "first" : "cached"].push(Math.round(ms));
    if (first) await page.waitForFunction(async (url) => (await (await fetch(url)).json()).rounds[0].video.ready, `/api/recordings/${matchId}/rounds`, { timeout: 300000, polling: 500 });
    await close();
  }
  console.log(`${SECONDS} s round, click to playing: first view median ${median(times.first)} ms ${JSON.stringify(times.first)}; cached median ${median(times.cached)} ms ${JSON.stringify(times.cached)}`);
} finally {
  await browser.close();
  await backend.stop();
}
