// The shooter's display on the live screen: above the fold on a phone, hits by the shooter's position, the series'
// times and group in mm and s, sound and voice per device, and the plain-language fixes around it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startBackend } from "./backend.mjs";
import { launch, PC, PHONE, shot, watchedPage } from "./browser.mjs";

// Around the default target (320, 180, radius 90), one second apart: a 10 (a hit prone and standing), an 8 half a
// radius out (a 7 or an 8, outside the prone zone, inside the black disc) and a 2 in the white (a miss either way).
const SCRIPT = {
  description: "a 10, an 8 and a 2",
  loop: true,
  frames: 630,
  pulses: [
    { frame: 60, x: 320, y: 180, duration: 4, radius: 6 },
    { frame: 270, x: 365, y: 180, duration: 4, radius: 6 },
    { frame: 480, x: 435, y: 180, duration: 4, radius: 6 },
  ],
};

let backend;
let browser;
before(async () => {
  backend = await startBackend({ script: SCRIPT });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

// Sound and voice as the page uses them: every tone's pitch and every spoken text, with speech removed on request.
const listen = (withSpeech) => {
  window.__tones = [];
  window.__spoken = [];
  const Native = window.AudioContext;
  window.AudioContext = class extends Native {
    createOscillator() {
      const osc = super.createOscillator();
      const start = osc.start.bind(osc);
      osc.start = (...a) => (window.__tones.push(osc.frequency.value), start(...a));
      return osc;
    }
  };
  if (!withSpeech) {
    delete window.speechSynthesis;
    delete window.SpeechSynthesisUtterance;
  } else {
    speechSynthesis.speak = (u) => window.__spoken.push({ text: u.text, lang: u.lang });
  }
};

const clearShots = async (page) => {
  await page.evaluate(() => fetch("/api/clear_shots", { method: "POST" }));
  await page.waitForFunction(() => document.querySelectorAll(".shooter-display .mark").length === 0);
};
const waitShots = (page, n) => page.waitForFunction((k) => document.querySelectorAll(".series tbody tr").length >= k, n);
const paddles = (page) => page.locator(".shooter-display .paddle").evaluateAll((ps) => ps.map((p) => p.className.replace("paddle paddle-", "")));

for (const [size, viewport] of [["pc", PC], ["phone", PHONE]]) {
  test(`shooter's display at ${viewport.width}x${viewport.height}: above the fold, hits by position, times and group`, async (t) => {
    // The script once, so the series is exactly its three shots.
    const once = await startBackend({ script: { ...SCRIPT, loop: false } });
    t.after(() => once.stop());
    const { page, problems, reload, close } = await watchedPage(browser, viewport);
    await page.goto(once.url + "/");
    await page.waitForSelector('[data-connection="online"]');
    await waitShots(page, 3);
    const scores = await page.locator(".series tbody tr td.score").allTextContents();
    // The middle one sits on the line between the 7 and the 8.
    assert.deepEqual([scores[0], ["7", "8"].includes(scores[1]), scores[2]], ["10", true, "2"], `scores ${scores}`);
    const shown = Number(await page.locator('[data-testid="last-score"]').textContent());
    assert.equal(shown, Number(scores[scores.length - 1]));
    assert.equal(Number(await page.locator('[data-testid="series-total"]').textContent()), scores.reduce((a, s) => a + Number(s), 0));

    // Everything a shooter reads from the bench is in the first screen.
    for (const selector of ['[data-testid="last-score"]', '[data-testid="series-total"]', '[data-testid="game-timer"]', ".shooter-display .paddles", ".shooter-display svg.target"]) {
      const box = await page.locator(selector).boundingBox();
      assert.ok(box && box.y + box.height <= viewport.height, `${selector} above the fold (${box?.y}+${box?.height})`);
    }
    const lastHeight = (await page.locator('[data-testid="last-score"]').boundingBox()).height;
    assert.ok(lastHeight >= 75, `last score ${lastHeight} px high`);

    // Prone: only the 10 hits; standing: the 10 and the 8. The 2 in the white is a miss either way.
    const expected = { prone: { 10: "hit", 8: "miss", 7: "miss", 2: "miss" }, standing: { 10: "hit", 8: "hit", 7: "hit", 2: "miss" } };
    for (const [position, label] of [["standing", "Debout"], ["prone", "Couché"]]) {
      await page.getByRole("button", { name: label, exact: true }).click();
      assert.deepEqual(await paddles(page), [...scores.map((s) => expected[position][s]), "open", "open"]);
      const hits = scores.filter((s) => expected[position][s] === "hit").length;
      assert.equal(await page.locator('.shooter-display [data-testid="hit-rate"]').textContent(), `${hits} sur 3`);
      await shot(page, `display-${position}-${size}`);
    }
    // The position is the device's for a page without a shooter, and stays after a reload.
    await page.getByRole("button", { name: "Debout", exact: true }).click();
    await reload();
    await page.waitForSelector('.shooter-display .paddle-hit');
    assert.equal(await page.getByRole("button", { name: "Debout", exact: true }).getAttribute("aria-pressed"), "true");

    // Times in seconds, the group in millimetres: never pixels or milliseconds.
    const figures = await page.locator('.shooter-display [data-testid="series-figures"]').textContent();
    // The times themselves follow the backend's pace, which a busy machine stretches: only their form is checked.
    assert.match(figures, /Intervalle\d+,\d s · \d+,\d s/);
    assert.match(figures, /Temps de la série\d+,\d s/);
    // The group's mean: the 10 at the centre, the 7 at 20.1 mm and the 2 at 51.4 mm to the right.
    assert.match(await page.locator('.shooter-display [data-testid="mpi"]').textContent(), /^2[3-5] mm à droite, [01],\d mm en (haut|bas)$/);
    assert.match(await page.locator('.shooter-display [data-testid="group-size"]').textContent(), /^5[0-3] mm$/);
    assert.doesNotMatch(await page.locator("main").textContent(), /\bpx\b|\bms\b|Écart/);

    // The zoom fits the group.
    await page.getByRole("button", { name: "Zoom sur le groupe" }).click();
    const viewBox = await page.locator(".shooter-display svg.target").getAttribute("viewBox");
    assert.notEqual(viewBox, "-155 -155 310 310");
    await shot(page, `display-zoom-${size}`);
    await clearShots(page);
    await shot(page, `display-empty-${size}`);
    await close();
    assert.deepEqual(problems, []);
  });
}

test("sound and voice: off by default, on per device, a tone per shot and the score spoken in the page's language", async () => {
  const { page, problems, reload, close } = await watchedPage(browser, PHONE);
  await page.addInitScript(listen, true);
  await page.goto(backend.url + "/");
  await page.waitForSelector('[data-connection="online"]');
  const toggle = page.getByRole("switch", { name: "Son et voix" });
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await waitShots(page, 1);
  await page.waitForTimeout(1200);
  assert.deepEqual(await page.evaluate(() => [window.__tones, window.__spoken]), [[], []], "silent while off");
  await toggle.click();
  await page.waitForFunction(() => window.__spoken.length >= 3);
  const { tones, spoken } = await page.evaluate(() => ({ tones: window.__tones, spoken: window.__spoken }));
  assert.ok(spoken.every((s) => s.lang === "fr-FR"));
  assert.ok(spoken.some((s) => s.text === "2, manqué"), JSON.stringify(spoken));
  assert.ok(spoken.some((s) => s.text === "10"), JSON.stringify(spoken));
  // One tone per spoken score; a miss sounds lower.
  assert.ok(tones.length >= spoken.length);
  assert.ok(new Set(tones).size === 2, `two tones ${tones}`);
  await shot(page, "display-sound-on-phone");
  // English, and still on after a reload: it is this device's choice.
  await page.getByRole("button", { name: "Langue : passer en anglais" }).click();
  await reload();
  await page.evaluate(() => (window.__spoken = []));
  assert.equal(await page.getByRole("switch", { name: "Sound and voice" }).getAttribute("aria-checked"), "true");
  await page.getByRole("switch", { name: "Sound and voice" }).click();
  await page.getByRole("switch", { name: "Sound and voice" }).click();
  await page.waitForFunction(() => window.__spoken.length >= 2);
  assert.ok((await page.evaluate(() => window.__spoken)).every((s) => s.lang === "en-GB"));
  await page.getByRole("button", { name: "Language: switch to French" }).click();
  await page.getByRole("switch", { name: "Son et voix" }).click();
  await close();
  assert.deepEqual(problems, []);
});

test("sound and voice in a browser without speech: a clear message, the tones, the page keeps working", async () => {
  const { page, problems, close } = await watchedPage(browser, PC);
  await page.addInitScript(listen, false);
  await page.goto(backend.url + "/");
  await page.waitForSelector('[data-connection="online"]');
  await page.getByRole("switch", { name: "Son et voix" }).click();
  assert.equal(await page.locator('[data-testid="speech-note"]').textContent(), "Ce navigateur ne sait pas lire les scores à voix haute : seuls les sons sont joués.");
  const before = await page.locator(".series tbody tr").count();
  await waitShots(page, before + 1);
  await page.waitForFunction(() => window.__tones.length >= 1);
  await shot(page, "display-no-speech-pc");
  await page.getByRole("switch", { name: "Son et voix" }).click();
  await close();
  assert.deepEqual(problems, []);
});

test("plain language: clearing asks, refusals in the page's words, the firing line keeps the focus, the tab bar shows it scrolls", async () => {
  const { page, problems, close } = await watchedPage(browser, PHONE);
  await page.goto(backend.url + "/");
  await page.waitForSelector('[data-connection="online"]');
  await waitShots(page, 1);
  // The phone's tab bar fades at its edge while more tabs lie beyond it.
  assert.equal(await page.evaluate(() => document.querySelector(".bar nav").classList.contains("more-right")), true);
  await page.locator(".bar nav").evaluate((n) => n.scrollTo({ left: n.scrollWidth }));
  await page.waitForFunction(() => !document.querySelector(".bar nav").classList.contains("more-right"));
  assert.equal(await page.evaluate(() => document.querySelector(".bar nav").classList.contains("more-left")), true);

  // Clearing says what goes and asks; cancelling keeps the shots.
  await page.getByRole("button", { name: "Effacer tous les tirs" }).click();
  assert.match(await page.locator("dialog").textContent(), /Effacer les \d+ tirs affichés, toutes séries comprises/);
  await shot(page, "display-confirm-clear-phone");
  await page.getByRole("button", { name: "Annuler" }).click();
  assert.ok((await backend.api("/api/status")).shots.length > 0);

  // The firing-line view holds the keyboard.
  await page.getByRole("button", { name: "Vue pas de tir" }).click();
  await page.waitForSelector(".firing-line");
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => document.querySelector(".firing-line").contains(document.activeElement)), `focus stays in the view (tab ${i + 1})`);
  }
  await page.keyboard.press("Escape");
  await page.waitForSelector(".firing-line", { state: "detached" });

  // A refusal reaches the shooter in French, never as the backend's English.
  await page.goto(backend.url + "/#/recordings");
  await page.getByRole("switch", { name: "Enregistrer les manches" }).click();
  await page.waitForFunction(() => document.querySelector("[role=switch]").getAttribute("aria-checked") === "true");
  await page.getByRole("button", { name: "Enregistrer la manche en cours" }).click();
  const error = page.locator("p.error");
  await error.waitFor();
  assert.equal(await error.textContent(), "Erreur : aucune partie en cours : démarrez une partie pour enregistrer sa manche.");
  await shot(page, "display-refusal-phone");
  await page.getByRole("switch", { name: "Enregistrer les manches" }).click();
  await close();
  assert.deepEqual(problems, []);
});

test("the target set-up screen fits a 320 px phone", async () => {
  const { page, problems, close } = await watchedPage(browser, { width: 320, height: 640 });
  await page.goto(backend.url + "/#/setup");
  await page.waitForSelector('[data-connection="online"]');
  await page.waitForSelector(".pad");
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0);
  await shot(page, "setup-320");
  await close();
  assert.deepEqual(problems, []);
});
