// Every screen at phone and PC size, with a screenshot; the flows of the screens whose routes the backend serves.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startBackend } from "./backend.mjs";
import { checkKeyboardAndLabels, launch, PC, PHONE, shot, watchedPage } from "./browser.mjs";

// Calibration shots grouped 10 px right of and below the default target's centre (320, 180), every 2 s.
const SCRIPT = {
  description: "a group low and right",
  loop: true,
  frames: 420,
  pulses: [
    { frame: 40, x: 330, y: 190, duration: 4, radius: 6 },
    { frame: 120, x: 333, y: 188, duration: 4, radius: 6 },
    { frame: 200, x: 328, y: 192, duration: 4, radius: 6 },
    { frame: 280, x: 331, y: 191, duration: 4, radius: 6 },
    { frame: 360, x: 329, y: 189, duration: 4, radius: 6 },
  ],
};

const SCREENS = ["live", "setup", "training", "calibration", "multi", "profiles", "history", "recordings"];
// The route each screen first reads; a backend without it shows the screen's error in words.
const PROBES = ["/api/users", "/api/match/status", "/api/rifle/calibration/status", "/api/recording/status", "/api/history/sessions", "/api/auth/status", "/api/leaderboard/max_points_shots", "/api/challenges/today", "/api/leaderboards/max_points_shots/week", "/api/recordings"];

let backend;
let browser;
let missing = [];
const served = (path) => !missing.some((m) => path.startsWith(m));
before(async () => {
  backend = await startBackend({ script: SCRIPT });
  browser = await launch();
  for (const path of PROBES) if ((await fetch(backend.url + path)).status === 404) missing.push(path);
  if (missing.length) console.log(`routes this backend lacks: ${missing.join(", ")}`);
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

// Problems other than the answers of routes this backend does not have.
const real = (problems) => problems.filter((p) => !missing.some((m) => p.includes(backend.url + m)));

for (const [size, viewport] of [["pc", PC], ["phone", PHONE]]) {
  test(`every screen at ${viewport.width}x${viewport.height}: drawn, keyboard-reachable and labelled`, async () => {
    const { page, problems, close } = await watchedPage(browser, viewport);
    await page.goto(backend.url + "/");
    await page.waitForSelector('[data-connection="online"]');
    const stream = () => page.evaluate(() => document.querySelector("img.video")?.getAttribute("src") ?? null);
    await page.waitForFunction(() => document.querySelector("img.video")?.naturalWidth > 0);
    const liveStream = await stream();
    for (const screen of SCREENS) {
      await page.evaluate((s) => (location.hash = `#/${s}`), screen);
      await page.waitForSelector(`#screen-${screen}`);
      await page.waitForTimeout(400);
      // The set-up screen shows the stream the live screen opened, without a second one.
      if (screen === "setup") assert.equal(await stream(), liveStream);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${screen} fits the width (${overflow} px too wide)`);
      const small = await page.evaluate(() =>
        [...document.querySelectorAll("main button, main select, main input:not([type=checkbox]), header button, header a")]
          .filter((e) => e.getClientRects().length > 0)
          .map((e) => ({ r: e.getBoundingClientRect(), html: e.outerHTML.slice(0, 60) }))
          .filter(({ r }) => r.height < 44 || r.width < 44)
          .map(({ html }) => html),
      );
      assert.deepEqual(small, [], `${screen}: touch targets of 44 px`);
      const a11y = await checkKeyboardAndLabels(page);
      assert.deepEqual(a11y.unnamed, [], `${screen}: every control has a name`);
      assert.deepEqual(a11y.unreachable, [], `${screen}: every control is reached with Tab`);
      await shot(page, `${screen}-${size}`);
    }
    // The last screens show no video, so the stream is closed; back on the live screen it runs again.
    assert.equal(await page.evaluate(() => document.querySelector("img.video")?.getAttribute("src") ?? null), null);
    await page.evaluate(() => (location.hash = "#/live"));
    await page.waitForFunction(() => {
      const img = document.querySelector(".live img.video");
      return img && img.getAttribute("src") && img.naturalWidth === 640;
    }, null, { timeout: 5000 }).catch(async (e) => {
      const img = await page.evaluate(() => { const i = document.querySelector("img.video"); return i && [i.outerHTML, i.naturalWidth]; });
      throw new Error(`${e.message}: ${JSON.stringify(img)} at ${page.url()}`);
    });
    // English is one switch away, and stays after a reload.
    await page.getByRole("button", { name: "Langue : passer en anglais" }).click();
    await page.waitForSelector("text=Clear the series");
    await page.reload();
    await page.waitForSelector("text=Clear the series");
    await page.getByRole("button", { name: "Language: switch to French" }).click();
    await close();
    assert.deepEqual(real(problems), []);
  });
}

test("profiles: create, edit the rifle settings, delete with confirmation", async (t) => {
  if (!served("/api/users")) assert.fail("the backend lacks its profile routes");
  const { page, problems, close } = await watchedPage(browser, PHONE);
  await page.goto(backend.url + "/#/profiles");
  for (const name of ["Anaïs", "Bruno"]) {
    await page.getByLabel("Nom").first().fill(name);
    await page.getByRole("button", { name: "Créer le profil" }).click();
    await page.waitForSelector(`[data-profile="${name}"]`);
  }
  await page.getByRole("button", { name: "Modifier Anaïs" }).click();
  const card = page.locator('[data-profile="Anaïs"]');
  await card.getByLabel("Biathlète").check();
  await card.getByLabel("Décalage horizontal (px)").fill("-4.5");
  await card.getByLabel("Décalage vertical (px)").fill("3");
  await card.getByLabel("Délai entre tirs (ms)").fill("350");
  await card.getByRole("button", { name: "Enregistrer" }).click();
  await page.waitForSelector('[data-profile="Anaïs"] >> text=Délai entre tirs : 350 ms');
  const stored = (await backend.api("/api/users")).users.find((u) => u.name === "Anaïs");
  assert.equal(stored.is_biathlete, true);
  assert.equal(stored.rifle_offset_x, -4.5);
  assert.equal(stored.rifle_offset_y, 3);
  assert.equal(stored.laser_cooldown_ms, 350);

  await page.getByRole("button", { name: "Supprimer Bruno" }).click();
  await page.getByRole("button", { name: "Annuler" }).click();
  assert.equal((await backend.api("/api/users")).users.length, 2, "cancelling deletes nothing");
  await page.getByRole("button", { name: "Supprimer Bruno" }).click();
  await shot(page, "profiles-confirm-phone");
  await page.getByRole("button", { name: "Confirmer" }).click();
  await page.waitForSelector('[data-profile="Bruno"]', { state: "detached" });
  assert.deepEqual((await backend.api("/api/users")).users.map((u) => u.name), ["Anaïs"]);
  await shot(page, "profiles-edited-phone");
  await close();
  assert.deepEqual(real(problems), []);
});

test("rifle calibration: shots arrive, the analysis is applied, the offset and cooldown are kept in the profile", async (t) => {
  if (!served("/api/rifle/calibration/status") || !served("/api/users")) assert.fail("the backend lacks its calibration routes");
  const created = await backend.api("/api/users", { name: "Calibré" });
  const id = created.user.id;
  const { page, problems, close } = await watchedPage(browser, PC);
  await page.goto(backend.url + "/#/calibration");
  await page.waitForSelector('[data-connection="online"]');
  await page.getByLabel("Tireur").selectOption(id);
  await page.getByRole("button", { name: "Démarrer le réglage" }).click();
  await page.waitForSelector("text=Réglage en cours");
  await page.waitForFunction(() => document.querySelectorAll("svg.target .mark").length >= 5, null, { timeout: 15000 });
  await page.getByRole("button", { name: "Analyser le groupe" }).click();
  await page.waitForSelector('[data-testid="cal-analysis"]');
  assert.ok((await page.locator(".mark-selected").count()) >= 3, "the analysis marks the shots it keeps");
  await page.getByRole("button", { name: "Appliquer l'analyse" }).click();
  await page.waitForFunction(() => !/\(0,0, 0,0\)/.test(document.querySelector('[data-testid="cal-offset"]').textContent));
  const offset = (await backend.api("/api/rifle/calibration/status")).current_offset;
  // The group sits about 10 px right of and below the centre: the offset brings it back.
  assert.ok(offset.x < -5 && offset.x > -15, `offset x ${offset.x}`);
  assert.ok(offset.y < -5 && offset.y > -15, `offset y ${offset.y}`);
  assert.match(await page.locator('[data-testid="cal-offset"]').textContent(), /Correction de visée : [\d,]+ mm à gauche, [\d,]+ mm vers le haut/);
  const validation = page.getByRole("switch", { name: "Mode validation" });
  await validation.click();
  await page.waitForFunction(() => document.querySelector("[role=switch]").getAttribute("aria-checked") === "true");
  await shot(page, "calibration-analysed-pc");
  await page.getByRole("button", { name: "Arrêter et garder dans le profil" }).click();
  await page.waitForSelector("text=Décalage et délai enregistrés dans le profil Calibré.");
  const profile = (await backend.api("/api/users")).users.find((u) => u.id === id);
  assert.equal(profile.rifle_offset_x, offset.x);
  assert.equal(profile.rifle_offset_y, offset.y);
  assert.equal(typeof profile.laser_cooldown_ms, "number");
  assert.equal((await backend.api("/api/rifle/calibration/status")).active, false);
  await close();
  assert.deepEqual(real(problems), []);
});
