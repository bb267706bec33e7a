// Recorded rounds watched in Chromium against the real backend on the simulated camera: the round plays as soon as
// asked, its shots are marked on their frames and listed to seek to, the original downloads; a damaged video, a
// recording deleted while it plays and a second first viewer are handled; an interrupted recording is marked so.
// QUELZO_ROUND_SECONDS sets the length of the rounds recorded (8 s by default); the click-to-playing times are
// printed, never asserted.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startBackend } from "./backend.mjs";
import { launch, median, PC, PHONE, shot, watchedPage } from "./browser.mjs";

// A shot every 1.5 s near the default target's centre (320, 180).
const SCRIPT = {
  description: "a shot every 1.5 s",
  loop: true,
  frames: 315,
  pulses: [{ frame: 100, x: 330, y: 170, duration: 4, radius: 6 }],
};
const ROUND_SECONDS = Number(process.env.QUELZO_ROUND_SECONDS ?? 8);

let backend;
let browser;
const matches = {};
const timings = { first: [], cached: [] };

// The folder of a match's recording, wherever the data directory puts it.
function recordingDir(matchId) {
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (!statSync(path).isDirectory()) continue;
      if (name === matchId) return path;
      const found = walk(path);
      if (found) return found;
    }
    return null;
  };
  return walk(join(backend.root, "data"));
}

async function recordRound(shooter) {
  const match = await backend.api("/api/match/start", { game_type: "warm_up" });
  const round = await backend.api("/api/recording/start-round", {});
  assert.equal(round.started, true, JSON.stringify(round));
  await new Promise((ok) => setTimeout(ok, ROUND_SECONDS * 1000));
  assert.equal((await backend.api("/api/match/end", {})).match_id, match.match_id);
  return match.match_id;
}

before(async () => {
  backend = await startBackend({ script: SCRIPT });
  browser = await launch();
  const { user } = await backend.api("/api/users", { name: "Ada" });
  await backend.api("/api/recording/enable", {});
  await backend.api("/api/training/start", { shooter_id: user.id });
  for (const name of ["pc", "phone", "damaged"]) matches[name] = await recordRound(user.id);
  // The third round's video is damaged on disk: its start is overwritten.
  const video = join(recordingDir(matches.damaged), "round_01.avi");
  writeFileSync(video, Buffer.alloc(64 * 1024, 7));
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  if (timings.first.length)
    console.log(`click to playing (${ROUND_SECONDS} s rounds): first view median ${median(timings.first)} ms of ${JSON.stringify(timings.first)}, cached median ${median(timings.cached)} ms of ${JSON.stringify(timings.cached)}`);
});

// The button of round 1 of the recording, its rounds opened.
async function roundButton(page, matchId) {
  const recordings = await backend.api("/api/recordings");
  const index = recordings.recordings.findIndex((r) => r.match_id === matchId);
  const item = page.locator("#screen-recordings ul.list > li").nth(index);
  const watch = item.getByRole("button", { name: /^Regarder la vidéo du/ });
  if ((await watch.getAttribute("aria-expanded")) !== "true") await watch.click();
  const button = item.getByRole("button", { name: /^▶ Manche 1/ });
  await button.waitFor();
  return button;
}

// Plays round 1 of the recording, noting when it was asked to.
async function play(page, matchId) {
  const button = await roundButton(page, matchId);
  await page.evaluate(() => {
    window.__clicked = performance.now();
    window.__playing = null;
    document.addEventListener("playing", () => (window.__playing ??= performance.now()), { capture: true });
  });
  await button.click();
}

const playingAfter = (page) =>
  page
    .waitForFunction(() => window.__playing !== null && window.__playing - window.__clicked, null, { timeout: 30000 })
    .then((h) => h.jsonValue())
    .catch(async (e) => {
      const state = await page.evaluate(() => {
        const v = document.querySelector("video");
        return v && { src: v.src, t: v.currentTime, paused: v.paused, error: v.error?.message, ready: v.readyState, network: v.networkState };
      });
      throw new Error(`${e.message}: ${JSON.stringify(state)}`);
    });

for (const [size, viewport] of [["pc", PC], ["phone", PHONE]]) {
  test(`a round plays at ${viewport.width}x${viewport.height} with its shots marked on their frames, seeks to each and downloads`, async () => {
    const matchId = matches[size];
    const { rounds } = await backend.api(`/api/recordings/${matchId}/rounds`);
    assert.equal(rounds.length, 1);
    const [round] = rounds;
    assert.ok(round.detections.length >= 2, `shots were recorded: ${JSON.stringify(round.detections)}`);
    assert.equal(round.video.ready, false);
    const times = round.detections.map((d) => Math.max(d.frame_number - 1, 0) / round.fps);

    const { page, problems, close } = await watchedPage(browser, viewport);
    await page.goto(backend.url + "/#/recordings");
    await page.waitForSelector("#screen-recordings");
    await play(page, matchId);
    timings.first.push(Math.round(await playingAfter(page)));
    const video = page.getByTestId("round-video");

    // The first shot's mark shows while its frames are on screen, with its number and score.
    await page.waitForFunction((at) => document.querySelector("video").currentTime >= at, times[0], { timeout: 30000 });
    const mark = page.locator('.player-marks .mark.seen[data-shot="1"]');
    await mark.waitFor({ timeout: 2000 });
    assert.match(await mark.textContent(), new RegExp(`^Tir 1 : ${round.detections[0].score}$`));
    await page.evaluate(() => document.querySelector("video").pause());
    await shot(page, `recording-playing-${size}`);

    // Once made, the video is taken over where it stood; then the list seeks to the second shot: the player stands on
    // its frame, marked.
    await page.waitForFunction(() => !document.querySelector(".player [role=status]"), null, { timeout: 120000 });
    await page.getByRole("button", { name: /^Tir 2 · / }).click();
    await page.waitForFunction((at) => Math.abs(document.querySelector("video").currentTime - at) < 0.05 && !document.querySelector("video").seeking, times[1]);
    await page.locator('.player-marks .mark.seen[data-shot="2"]').waitFor();
    assert.equal(await page.locator(".player-marks .mark").count(), 2, "the shots so far are marked");
    await shot(page, `recording-shot-2-${size}`);

    // The original downloads as recorded.
    const href = await page.getByRole("link", { name: "Télécharger l'original" }).getAttribute("href");
    const original = await fetch(backend.url + href, { method: "HEAD" });
    assert.equal(original.status, 200);
    assert.equal(original.headers.get("content-type"), "video/x-msvideo");
    assert.equal(Number(original.headers.get("content-length")), statSync(join(recordingDir(matchId), "round_01.avi")).size);

    // Kept for the next view, which plays from the cache.
    assert.equal((await backend.api(`/api/recordings/${matchId}/rounds`)).rounds[0].video.ready, true);
    await page.getByRole("button", { name: "Fermer" }).click();
    await play(page, matchId);
    timings.cached.push(Math.round(await playingAfter(page)));
    assert.equal(await video.evaluate((v) => v.error), null);
    assert.deepEqual(problems, []);
    await close();
  });
}

test("a damaged video says so, a recording deleted while it plays says it is gone, and the page keeps working", async () => {
  const { page, problems, reload, close } = await watchedPage(browser, PC);
  await page.goto(backend.url + "/#/recordings");
  await page.waitForSelector("#screen-recordings");

  await play(page, matches.damaged);
  const alert = page.getByRole("alert");
  await alert.waitFor();
  assert.equal(await alert.textContent(), "La vidéo de cette manche est endommagée et ne peut pas être lue ; l'original reste téléchargeable.");
  await shot(page, "recording-damaged-pc");
  const { rounds } = await backend.api(`/api/recordings/${matches.damaged}/rounds`);
  assert.equal(rounds[0].video.ready, false, "nothing half made is kept");
  assert.ok(!readdirSync(recordingDir(matches.damaged)).some((f) => f.includes(".webm")), "no partial WebM is left");
  await page.getByRole("button", { name: "Fermer" }).click();

  // Deleted from elsewhere while it plays: what is playing goes on, and the screen closes it without a fault.
  await play(page, matches.pc);
  await playingAfter(page);
  const remove = async (matchId) => (await (await fetch(`${backend.url}/api/recordings/${matchId}`, { method: "DELETE" })).json()).message;
  assert.equal(await remove(matches.pc), "Recording deleted");
  const at = await page.evaluate(() => document.querySelector("video").currentTime);
  await page.waitForFunction((t) => document.querySelector("video").currentTime > t + 0.3, at);
  await page.getByRole("button", { name: "Fermer" }).click();

  // Deleted from elsewhere after its rounds were listed here: asked to play, it is gone, in words.
  const listed = await roundButton(page, matches.phone);
  assert.equal(await remove(matches.phone), "Recording deleted");
  await listed.click();
  await alert.waitFor();
  assert.equal(await alert.textContent(), "cette vidéo n'existe plus.");
  await shot(page, "recording-deleted-pc");

  // The screen still works: after a reload it lists what is left.
  await reload();
  await page.waitForSelector("#screen-recordings");
  await page.getByRole("button", { name: /^Regarder la vidéo du/ }).first().waitFor();
  assert.equal(await page.getByRole("button", { name: /^Regarder la vidéo du/ }).count(), 1);

  // The refusals the page met (and the browser's console noted) were those of the damaged file and of the deleted
  // recording, nothing else.
  const refused = [`422: ${backend.url}/api/recordings/${matches.damaged}/rounds/1/play`, `404: ${backend.url}/api/recordings/${matches.phone}/rounds/1/play`];
  const seen = (p) => refused.some((r) => p === `HTTP ${r}` || (p.startsWith("console: Failed to load resource") && p.includes(r.split(": ")[0]) && p.endsWith(r.split(": ")[1])));
  assert.deepEqual(problems.filter((p) => !seen(p)), []);
  await close();
});

test("two first viewers of a round at once get the same video from one transcode", async () => {
  const { user } = await backend.api("/api/users", { name: "Bea" });
  await backend.api("/api/training/start", { shooter_id: user.id });
  const matchId = await recordRound(user.id);
  const url = `${backend.url}/api/recordings/${matchId}/rounds/1/play`;
  const bodies = await Promise.all([0, 1].map(async () => {
    const res = await fetch(url);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "video/webm");
    return Buffer.from(await res.arrayBuffer());
  }));
  assert.ok(bodies[0].length > 10000);
  assert.ok(bodies[0].equals(bodies[1]));
  const preparing = backend.output().split("\n").filter((l) => l.includes(`of ${matchId}: preparing its video`));
  assert.equal(preparing.length, 1, preparing.join("\n"));
  // The cached copy is served in ranges.
  const part = await fetch(url, { headers: { Range: "bytes=0-99" } });
  assert.equal(part.status, 206);
  assert.equal((await part.arrayBuffer()).byteLength, 100);
  const missing = await fetch(`${backend.url}/api/recordings/${matchId}/rounds/9/play`);
  assert.equal(missing.status, 404);
  assert.deepEqual(await missing.json(), { status: "error", message: "Recording not found" });
});

test("a recording a killed run left is marked interrupted in the list", async () => {
  // As the next start rebuilds it: a summary marked interrupted beside the others.
  const dir = join(recordingDir(matches.damaged), "..", "killed-run");
  mkdirSync(dir);
  writeFileSync(join(dir, "match_metadata.json"), JSON.stringify({
    match_id: "killed-run", game_type: null, started_at: "2020-01-01T10:00:00+00:00", ended_at: "2020-01-01T10:01:00+00:00",
    total_rounds: 0, rounds: [], interrupted: true,
  }));
  const { page, problems, close } = await watchedPage(browser, PC);
  try {
    await page.goto(backend.url + "/#/recordings");
    await page.waitForSelector("#screen-recordings ul.list > li");
    const marked = page.locator("#screen-recordings ul.list > li", { has: page.getByTestId("rec-interrupted") });
    await marked.waitFor();
    assert.equal(await marked.count(), 1);
    assert.match(await marked.innerText(), /— · .* · 0 manche\(s\) · interrompue/);
    assert.deepEqual(problems, []);
  } finally {
    await close();
    rmSync(dir, { recursive: true });
  }
});
