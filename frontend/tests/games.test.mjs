// Training, multi-player and the online link, each driven from the page to what the backend stores. Each waits for
// the routes it needs; a backend without them fails it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { binary, startBackend } from "./backend.mjs";
import { launch, PC, PHONE, shot, watchedPage } from "./browser.mjs";

// Seven different shots half a second apart around the default target (320, 180, radius 90): series of five differ.
const SCRIPT = {
  description: "seven shots of different scores",
  loop: true,
  frames: 735,
  pulses: [
    { frame: 30, x: 320, y: 180 },
    { frame: 135, x: 350, y: 180 },
    { frame: 240, x: 320, y: 230 },
    { frame: 345, x: 290, y: 160 },
    { frame: 450, x: 380, y: 200 },
    { frame: 555, x: 325, y: 185 },
    { frame: 660, x: 260, y: 240 },
  ],
};

let backend;
let browser;
// A path no route claims answers 404, or 405 to a method other than GET.
const has = async (path, method = "GET") => {
  const init = method === "GET" ? {} : { method, headers: { "Content-Type": "application/json" }, body: "{}" };
  return ![404, 405].includes((await fetch(backend.url + path, init)).status);
};
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

async function profile(name) {
  return (await backend.api("/api/users", { name })).user.id;
}

test("training of two rounds of five shots, to its stored history", async (t) => {
  backend = await startBackend({ script: SCRIPT });
  if (!(await has("/api/match/status")) || !(await has("/api/users")) || !(await has("/api/history/sessions"))) assert.fail("the backend lacks its match routes");
  const id = await profile("Chloé");
  const { page, problems, close } = await watchedPage(browser, PHONE);
  await page.goto(backend.url + "/#/training");
  await page.waitForSelector('[data-connection="online"]');
  await page.getByLabel("Tireur").selectOption(id);
  await page.getByRole("button", { name: "Commencer la séance" }).click();
  await page.getByLabel("Jeu").selectOption("max_points_shots");
  await page.getByLabel("Manches").fill("2");
  await page.getByRole("button", { name: "Démarrer la partie" }).click();
  // The fifth shot ends the round by itself.
  await page.waitForSelector("text=Manche 1 sur 2");
  await page.waitForSelector('[data-testid="round-stats"]');
  const first = await page.locator('[data-testid="round-stats"]').textContent();
  assert.match(first, /5 tirs/);
  await shot(page, "training-round-done-phone");
  await page.getByRole("button", { name: "Manche suivante" }).click();
  await page.waitForSelector("text=Manche 2 sur 2");
  await page.waitForSelector('[data-testid="round-stats"]');
  await page.getByRole("button", { name: "Terminer la partie" }).click();
  await page.waitForSelector('[data-testid="match-result"]');
  const shown = Number((await page.locator('[data-testid="match-result"]').textContent()).match(/(\d+) points/)[1]);
  await page.getByRole("button", { name: "Terminer la séance" }).click();
  await page.waitForSelector("text=Commencer la séance");

  const sessions = (await backend.api(`/api/history/sessions?shooter_id=${id}`)).sessions;
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].match_count, 1);
  const matches = (await backend.api(`/api/history/sessions/${sessions[0].id}/matches`)).matches;
  assert.equal(matches[0].final_score, shown);
  const rounds = (await backend.api(`/api/history/matches/${matches[0].id}/rounds`)).rounds;
  assert.equal(rounds.length, 2);
  assert.equal(rounds.reduce((a, r) => a + r.total_score, 0), shown);

  // The same in the history screen: session, match, round, its shots drawn.
  await page.goto(backend.url + "/#/history");
  await page.getByRole("button", { name: /Chloé/ }).click();
  await page.getByRole("button", { name: /Points en 5 tirs/ }).click();
  await page.getByRole("button", { name: /Manche 1 sur 2/ }).click();
  await page.waitForFunction(() => document.querySelectorAll("svg.target .mark").length >= 5);
  await page.getByRole("button", { name: "Montrer le tracé du tir 1" }).click();
  await page.waitForSelector("svg.target .path circle");
  await shot(page, "history-round-phone");
  await page.getByRole("tab", { name: "Progrès" }).click();
  await page.getByLabel("Tireur").selectOption(id);
  await page.waitForSelector("figure.chart");
  await shot(page, "history-progress-phone");
  await close();
  assert.deepEqual(problems.filter((p) => !/\/api\/(challenges|leaderboards)\//.test(p)), []);
});

test("multi-player game of two to its winner", async (t) => {
  if (!backend) backend = await startBackend({ script: SCRIPT });
  // Ending a game while none runs changes nothing.
  if (!(await has("/api/users")) || !(await has("/api/multi/end", "POST"))) assert.fail("the backend lacks its multi-player routes");
  const a = await profile("Dana");
  const b = await profile("Élie");
  const { page, problems, close } = await watchedPage(browser, PC);
  await page.goto(backend.url + "/#/multi");
  await page.waitForSelector('[data-connection="online"]');
  await page.getByLabel("Élie").check();
  await page.getByLabel("Dana").check();
  await page.getByRole("button", { name: "Avancer Dana" }).click();
  await page.getByRole("button", { name: "Démarrer la partie" }).click();
  await page.waitForSelector("text=À Dana de tirer");
  // Dana's fifth shot ends her turn; nothing counts until the rifle is handed over.
  await page.waitForSelector('[data-testid="hand-over"]');
  await shot(page, "multi-hand-over-pc");
  await page.getByRole("button", { name: "Passer la carabine à Élie" }).click();
  await page.waitForSelector("text=À Élie de tirer");
  await shot(page, "multi-turn-pc");
  await page.waitForSelector('[data-testid="winner"]');
  await page.getByRole("button", { name: "Terminer la partie" }).click();
  await page.waitForSelector("text=Nouvelle partie");
  const scores = await page.locator("table.series tbody tr").evaluateAll((rows) => rows.map((r) => [r.cells[0].textContent, Number(r.cells[1].textContent)]));
  assert.deepEqual(scores.map((s) => s[0]), ["Dana", "Élie"]);
  const winner = scores[1][1] > scores[0][1] ? "Élie" : "Dana";
  assert.equal(await page.locator('[data-testid="winner"]').textContent(), `Vainqueur : ${winner}`);
  await shot(page, "multi-winner-pc");
  // Each player's stored match holds the five shots of their turn, none lost to the turn passing on or the end.
  for (const [player, [, score]] of [[a, scores[0]], [b, scores[1]]]) {
    const match = (await backend.api(`/api/shooter/${player}/matches`)).matches[0];
    assert.equal(match.final_score, score);
    const shotsStored = (await backend.api(`/api/matches/${match.id}`)).rounds.flatMap((r) => r.shots);
    assert.equal(shotsStored.length, 5);
    assert.equal(shotsStored.reduce((n, s) => n + s.points, 0), score);
  }
  await close();
  assert.deepEqual(problems, []);
});

test("multi-player game ended by hand during a turn: that turn's shots count for its player as stored", async (t) => {
  if (!backend) backend = await startBackend({ script: SCRIPT });
  if (!(await has("/api/users")) || !(await has("/api/multi/end", "POST"))) assert.fail("the backend lacks its multi-player routes");
  const a = await profile("Gabin");
  const b = await profile("Hélène");
  const { page, problems, close } = await watchedPage(browser, PHONE);
  await page.goto(backend.url + "/#/multi");
  await page.waitForSelector('[data-connection="online"]');
  await page.getByLabel("Gabin").check();
  await page.getByLabel("Hélène").check();
  await page.getByRole("button", { name: "Démarrer la partie" }).click();
  await page.waitForSelector("text=À Gabin de tirer");
  await page.waitForSelector("text=Tir 3 sur 5");
  await page.getByRole("button", { name: "Terminer la partie" }).click();
  await page.waitForSelector('[data-testid="winner"]');
  const scores = await page.locator("table.series tbody tr").evaluateAll((rows) => rows.map((r) => Number(r.cells[1].textContent)));
  assert.ok(scores[0] > 0, "Gabin's shots count");
  assert.equal(scores[1], 0);
  assert.equal(await page.locator('[data-testid="winner"]').textContent(), "Vainqueur : Gabin");
  const match = (await backend.api(`/api/shooter/${a}/matches`)).matches[0];
  const stored = (await backend.api(`/api/matches/${match.id}`)).rounds.flatMap((r) => r.shots);
  assert.equal(match.final_score, scores[0]);
  // The shots the page counted (at least the three it showed) are the first ones stored; one fired between the
  // click and the end may follow them.
  const sums = stored.map((_, i) => stored.slice(0, i + 1).reduce((n, s) => n + s.points, 0));
  assert.ok(sums.slice(2).includes(scores[0]), `stored ${JSON.stringify(stored.map((s) => s.points))}, shown ${scores[0]}`);
  assert.equal((await backend.api(`/api/shooter/${b}/matches`)).matches[0].final_score, 0);
  await close();
  assert.deepEqual(problems, []);
});

test("linking a profile to an online account and activating it, against the fake online service", async (t) => {
  const fake = process.env.QUELZO_FAKE_CLOUD ?? resolve(dirname(binary), "quelzo-fake-cloud");
  if (!existsSync(fake)) assert.fail("no fake online service: build quelzo-fake-cloud");
  const cloud = spawn(fake, ["--port", "0", "--account", "tireur@example.org:secret-pass:remote-1"], { stdio: ["ignore", "pipe", "inherit"] });
  try {
    const url = await new Promise((ok, fail) => {
      cloud.stdout.on("data", (d) => {
        const m = String(d).match(/listening on (\S+)/);
        if (m) ok(m[1]);
      });
      cloud.once("exit", () => fail(new Error("the fake online service ended")));
    });
    const linked = await startBackend({ script: SCRIPT, env: { QUELZO_BACKEND_URL: url, QUELZO_OAUTH_URL: url } });
    try {
      if ((await fetch(linked.url + "/api/auth/status")).status === 404) assert.fail("the backend lacks its cloud-link routes");
      await linked.api("/api/users", { name: "Fanny" });
      const { page, problems, close } = await watchedPage(browser, PHONE);
      await page.goto(linked.url + "/#/profiles");
      await page.getByRole("button", { name: "Lier au compte en ligne" }).click();
      await page.getByLabel("E-mail").fill("tireur@example.org");
      await page.getByLabel("Mot de passe").fill("secret-pass");
      await page.getByRole("button", { name: "Se connecter et lier" }).click();
      await page.waitForSelector("text=Lié au compte en ligne tireur@example.org");
      await page.getByRole("button", { name: "Activer" }).click();
      await page.waitForSelector("text=actif, connecté");
      await shot(page, "profiles-linked-phone");
      const user = (await linked.api("/api/users")).users[0];
      assert.equal(user.remote_user_id, "remote-1");
      assert.equal(user.has_cloud_link, true);
      await page.getByRole("button", { name: "Délier" }).click();
      await page.waitForSelector("text=Pas de compte en ligne");
      await close();
      assert.deepEqual(problems, []);
    } finally {
      await linked.stop();
    }
  } finally {
    cloud.kill("SIGTERM");
  }
});

test("recordings: switched on, the round in progress recorded, listed and deleted after confirmation", async (t) => {
  if (!backend) backend = await startBackend({ script: SCRIPT });
  if (!(await has("/api/recording/status")) || !(await has("/api/match/status"))) assert.fail("the backend lacks its recording routes");
  const id = await profile("Gaël");
  const { page, problems, reload, close } = await watchedPage(browser, PHONE);
  await page.goto(backend.url + "/#/recordings");
  const toggle = page.getByRole("switch", { name: "Enregistrer les manches" });
  await toggle.click();
  await page.waitForFunction(() => document.querySelector("[role=switch]").getAttribute("aria-checked") === "true");
  assert.equal((await backend.api("/api/recording/status")).enabled, true);
  await backend.api("/api/training/start", { shooter_id: id });
  await backend.api("/api/match/start", { game_type: "max_points_shots", nb_rounds: 1 });
  await reload();
  await page.getByRole("button", { name: "Enregistrer la manche en cours" }).click();
  await page.waitForSelector("text=Enregistrement de la manche 1 commencé.");
  await page.waitForTimeout(1500);
  // Ending the match while its round is filmed closes the recording with the match's summary.
  await backend.api("/api/match/end", {});
  await backend.api("/api/training/end", {});
  await reload();
  const item = page.locator(".list li").filter({ hasText: "Points en 5 tirs" });
  await item.waitFor();
  await shot(page, "recordings-listed-phone");
  await item.getByRole("button", { name: /Supprimer la vidéo/ }).click();
  await page.getByRole("button", { name: "Confirmer" }).click();
  await page.waitForSelector("text=Aucune vidéo.");
  assert.deepEqual((await backend.api("/api/recordings")).recordings, []);
  await toggle.click();
  await close();
  assert.deepEqual(problems, []);
});
