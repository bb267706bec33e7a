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
    const { page, problems, reload, close } = await watchedPage(browser, viewport);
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
    }).catch(async (e) => {
      const img = await page.evaluate(() => { const i = document.querySelector("img.video"); return i && [i.outerHTML, i.naturalWidth]; });
      throw new Error(`${e.message}: ${JSON.stringify(img)} at ${page.url()}`);
    });
    // English is one switch away, and stays after a reload.
    await page.getByRole("button", { name: "Langue : passer en anglais" }).click();
    await page.waitForSelector("text=Clear every shot");
    await reload();
    await page.waitForSelector("text=Clear every shot");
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
  // Millimetres on the card and seconds, kept as the image's pixels (radius 90 for the 40.25 mm of the disc) and ms.
  await card.getByLabel("Correction horizontale (mm, + à droite)").fill("-4.5");
  await card.getByLabel("Correction verticale (mm, + en bas)").fill("3");
  await card.getByLabel("Délai entre tirs (s)").fill("0.35");
  await card.getByRole("button", { name: "Enregistrer" }).click();
  await page.waitForSelector('[data-profile="Anaïs"] >> text=Délai entre tirs : 0,35 s');
  assert.match(await card.textContent(), /Correction arme : 4,5 mm à gauche, 3,0 mm en bas/);
  const stored = (await backend.api("/api/users")).users.find((u) => u.name === "Anaïs");
  assert.equal(stored.is_biathlete, true);
  assert.ok(Math.abs(stored.rifle_offset_x - (-4.5 * 90) / 40.25) < 1e-9, `x ${stored.rifle_offset_x}`);
  assert.ok(Math.abs(stored.rifle_offset_y - (3 * 90) / 40.25) < 1e-9, `y ${stored.rifle_offset_y}`);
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

test("rifle calibration: a shooter first, kept over a reload; best 5 of N; validation's verdict; saved as read back; the Tir screen shows the correction and switches it off", async (t) => {
  if (!served("/api/rifle/calibration/status") || !served("/api/users")) assert.fail("the backend lacks its calibration routes");
  const created = await backend.api("/api/users", { name: "Calibré" });
  const id = created.user.id;
  for (const [size, viewport] of [["pc", PC], ["phone", PHONE]]) {
    const { page, problems, reload, close } = await watchedPage(browser, viewport);
    await page.goto(backend.url + "/#/calibration");
    await page.waitForSelector('[data-connection="online"]');
    // No shooter, no calibration.
    assert.equal(await page.getByRole("button", { name: "Démarrer le réglage" }).isDisabled(), true);
    assert.ok(await page.getByText("Choisissez le tireur avant de démarrer le réglage.").isVisible());
    await shot(page, `calibration-no-shooter-${size}`);
    await page.getByLabel("Tireur").selectOption(id);
    await page.getByRole("button", { name: "Démarrer le réglage" }).click();
    await page.waitForSelector("text=Réglage en cours");
    // The shooter is the backend's: a reload keeps it.
    await reload();
    await page.waitForSelector('[data-testid="cal-shooter"] >> text=Réglage de Calibré');
    await page.waitForFunction(() => document.querySelectorAll("svg.target .mark").length >= 6);
    await page.getByRole("button", { name: "Analyser le groupe" }).click();
    await page.waitForSelector('[data-testid="cal-analysis"]');
    const analysis = await page.locator('[data-testid="cal-analysis"]').textContent();
    const n = Number(analysis.match(/Meilleurs 5 tirs sur (\d+) retenus/)?.[1]);
    assert.ok(n >= 6, analysis);
    const discarded = (await page.locator('[data-testid="cal-excluded"]').textContent()).replace(/^.*: /, "").split(", ");
    assert.equal(discarded.length, n - 5, "the discarded shots are listed");
    assert.ok((await page.locator(".mark-excluded").count()) >= 1, "the discarded shots are shown on the card");
    assert.match(analysis, /Le groupe est à [\d,]+ mm à droite, [\d,]+ mm en bas du centre visé/);
    assert.doesNotMatch(analysis, /\bpx\b|\bms\b/);
    await shot(page, `calibration-analysis-${size}`);
    await page.getByRole("button", { name: "Appliquer l'analyse" }).click();
    await page.waitForSelector("text=Correction en vigueur");
    const offset = (await backend.api("/api/rifle/calibration/status")).current_offset;
    // The group sits about 10 px right of and below the centre: the offset brings it back.
    assert.ok(offset.x < -5 && offset.x > -15, `offset x ${offset.x}`);
    assert.ok(offset.y < -5 && offset.y > -15, `offset y ${offset.y}`);
    await page.getByLabel("Millimètres par clic à la distance de la carte (facultatif)").fill("0.5");
    assert.match(await page.locator('[data-testid="cal-offset"]').textContent(), /Au viseur : [\d,]+ mm \(\d+ clic\(s\)\) à gauche, [\d,]+ mm \(\d+ clic\(s\)\) en haut/);

    // Validation: five shots judged in the zone centred on the point aimed at, then the verdict.
    await page.getByRole("switch", { name: "Mode validation" }).click();
    await page.waitForSelector('[data-testid="cal-validation"]');
    const zone = await page.locator("svg.target rect.box").evaluate((r) => [Number(r.getAttribute("x")) + Number(r.getAttribute("width")) / 2, Number(r.getAttribute("y")) + Number(r.getAttribute("height")) / 2]);
    assert.ok(Math.abs(zone[0]) < 1e-6 && Math.abs(zone[1]) < 1e-6, `zone centred on the aim point: ${zone}`);
    await shot(page, `calibration-validating-${size}`);
    const verdict = page.locator('[data-testid="cal-verdict"]');
    await verdict.waitFor();
    assert.match(await verdict.textContent(), /^Validé : les 5 tirs sont dans la zone ; groupe à [\d,]+ mm à (droite|gauche), [\d,]+ mm en (haut|bas) du centre\.$/);
    await shot(page, `calibration-verdict-${size}`);

    await page.getByRole("button", { name: "Arrêter et garder dans le profil" }).click();
    const saved = page.locator('[data-testid="cal-saved"]');
    await saved.waitFor();
    assert.match(await saved.textContent(), /^Enregistré dans le profil Calibré \(vérifié\) : décalage .* mm .*, délai entre tirs 1,0 s\.$/);
    const profile = (await backend.api("/api/users")).users.find((u) => u.id === id);
    assert.equal(profile.rifle_offset_x, offset.x);
    assert.equal(profile.rifle_offset_y, offset.y);
    assert.equal(profile.laser_cooldown_ms, 1000);
    assert.equal((await backend.api("/api/rifle/calibration/status")).active, false);
    await shot(page, `calibration-saved-${size}`);

    // The Tir screen says whose correction moves the shots, and switches it off.
    await page.goto(backend.url + "/#/live");
    const note = page.locator('[data-testid="rifle-correction"]');
    await note.waitFor();
    assert.match(await note.textContent(), /^Correction de Calibré appliquée aux tirs : [\d,]+ mm à gauche, [\d,]+ mm en haut\./);
    await shot(page, `live-correction-${size}`);
    await page.getByRole("button", { name: "Désactiver la correction" }).click();
    await note.waitFor({ state: "detached" });
    assert.deepEqual((await backend.api("/api/rifle/calibration/status")).current_offset, { x: 0, y: 0 });
    await close();
    assert.deepEqual(real(problems), []);
  }
});

test("rifle calibration: a profile that does not keep a value is not reported as saved", async (t) => {
  if (!served("/api/rifle/calibration/status") || !served("/api/users")) assert.fail("the backend lacks its calibration routes");
  const id = (await backend.api("/api/users", { name: "Oublieux" })).user.id;
  const { page, problems, close } = await watchedPage(browser, PHONE);
  // A profile update that answers ok but keeps nothing.
  await page.route(`**/api/users/${id}`, (route) => (route.request().method() === "PUT" ? route.fulfill({ json: { status: "ok", message: "User updated" } }) : route.continue()));
  await page.goto(backend.url + "/#/calibration");
  await page.waitForSelector('[data-connection="online"]');
  await page.getByLabel("Tireur").selectOption(id);
  await page.getByRole("button", { name: "Démarrer le réglage" }).click();
  await page.waitForFunction(() => document.querySelectorAll("svg.target .mark").length >= 3);
  await page.getByRole("button", { name: "Analyser le groupe" }).click();
  await page.getByRole("button", { name: "Appliquer l'analyse" }).click();
  await page.waitForSelector("text=Correction en vigueur");
  await page.getByRole("button", { name: "Arrêter et garder dans le profil" }).click();
  await page.waitForSelector("text=Erreur : Non enregistré : le profil ne contient pas le décalage, le délai entre tirs.");
  assert.equal(await page.locator('[data-testid="cal-saved"]').count(), 0);
  await shot(page, "calibration-not-saved-phone");
  await backend.api("/api/rifle/calibration/set", { x: 0, y: 0 });
  await close();
  assert.deepEqual(real(problems), []);
});
