// What every screen shares: one game on two screens (a PC that runs a timed round and a phone that opens the Training
// screen during it show the same state, counts and clock, also after the phone reloads), and the word that the
// disk refuses the shots.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";
import { startBackend } from "./backend.mjs";
import { launch, median, PC, PHONE, shot, watchedPage } from "./browser.mjs";

// A shot every second around the default target (320, 180, radius 90).
const SCRIPT = {
  description: "a shot a second",
  loop: true,
  frames: 210,
  pulses: [{ frame: 30, x: 330, y: 185 }],
};

let backend;
let browser;
before(async () => {
  browser = await launch();
  backend = await startBackend({ script: SCRIPT });
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

// What a page shows of the game, with the page's own clock at the moment it was read.
const shown = (page) =>
  page.evaluate(() => {
    const text = (id) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
    return {
      state: document.querySelector('[data-testid="game-state"]')?.getAttribute("data-state") ?? null,
      progress: text("round-progress"),
      total: text("series-total"),
      timer: text("game-timer"),
      at: Date.now() / 1000,
    };
  });
// "43,2 s" → 43.2
const seconds = (timer) => Number(timer.replace(/[^\d,.]/g, "").replace(",", "."));

// The counts follow events, so a shot may reach one page a moment before the other: equal once both have it.
async function sameCounts(a, b) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const [x, y] = await Promise.all([shown(a), shown(b)]);
    if (x.state === y.state && x.progress === y.progress && x.total === y.total) return x;
    if (Date.now() > deadline) assert.deepEqual(y, x, "both pages show the same game");
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The end of the round each page's clock shows, in the page's time: the same round ends at the same moment.
async function clockGap(a, b) {
  const gaps = [];
  for (let i = 0; i < 9; i++) {
    const [x, y] = await Promise.all([shown(a), shown(b)]);
    gaps.push(Math.abs(x.at + seconds(x.timer) - (y.at + seconds(y.timer))));
    await new Promise((r) => setTimeout(r, 110));
  }
  return median(gaps);
}

test("a timed round on a PC and a phone: one state, one count, one clock, also after a reload", async () => {
  const { user } = await backend.api("/api/users", { name: "Inès" });
  const pc = await watchedPage(browser, PC);
  await pc.page.goto(backend.url + "/#/training");
  await pc.page.waitForSelector('[data-connection="online"]');
  await pc.page.getByLabel("Tireur").selectOption(user.id);
  await pc.page.getByRole("button", { name: "Commencer la séance" }).click();
  await pc.page.getByLabel("Jeu").selectOption("max_points_time");
  await pc.page.getByRole("button", { name: "Démarrer la partie" }).click();
  await pc.page.waitForSelector('[data-testid="game-state"][data-state="running"]');

  // The phone comes in while the round runs, once shots have landed.
  await pc.page.waitForFunction(() => /[1-9]/.test(document.querySelector('[data-testid="series-total"]')?.textContent ?? ""));
  const phone = await watchedPage(browser, PHONE);
  await phone.page.goto(backend.url + "/#/training");
  await phone.page.waitForSelector('[data-testid="game-state"][data-state="running"]');
  await sameCounts(pc.page, phone.page);
  const gap = await clockGap(pc.page, phone.page);
  console.log(`clock gap between the pages: ${gap.toFixed(2)} s (median of 9)`);
  // The clocks render four times a second to a tenth: beyond that they would tell different rounds.
  assert.ok(gap <= 0.35, `the two clocks differ by ${gap} s`);
  await shot(pc.page, "shared-game-pc");
  await shot(phone.page, "shared-game-phone");

  // A reload during the round loses nothing: the same shots, counts and clock come back.
  const before = await shown(pc.page);
  await phone.reload();
  await phone.page.waitForSelector('[data-testid="game-state"][data-state="running"]');
  const again = await sameCounts(pc.page, phone.page);
  assert.ok(Number(again.total) >= Number(before.total), "the series total never goes back");
  assert.ok((await clockGap(pc.page, phone.page)) <= 0.35);

  assert.deepEqual(pc.problems, []);
  assert.deepEqual(phone.problems, []);
  await phone.close();
  await pc.close();
});

// The largest file the backend may write from now on (ulimit -f of the running process).
const limitFileSize = (pid, limit) => execFileSync("prlimit", ["--pid", String(pid), `--fsize=${limit}:unlimited`]);

test("a disk that refuses the shots is said on the screen until it takes them again", async () => {
  const disk = await startBackend({ script: SCRIPT });
  try {
    const { user } = await disk.api("/api/users", { name: "Jo" });
    await disk.api("/api/training/start", { shooter_id: user.id });
    await disk.api("/api/match/start", { game_type: "warm_up" });
    const { page, problems, close } = await watchedPage(browser, PHONE);
    await page.goto(disk.url + "/#/live");
    await page.waitForSelector('[data-connection="online"]');

    limitFileSize(disk.pid, 4096);
    const warning = page.locator('[data-testid="storage-warning"]');
    await warning.waitFor();
    assert.match(await warning.textContent(), /(disque est plein|ne peut plus être écrite).*attendent/);
    await shot(page, "storage-warning-phone");

    limitFileSize(disk.pid, "unlimited");
    await warning.waitFor({ state: "detached" });
    const status = await disk.api("/api/status");
    assert.equal(status.storage.ok, true);
    assert.equal(status.storage.queued, 0);
    assert.deepEqual(problems, []);
    await close();
  } finally {
    await disk.stop();
  }
});
