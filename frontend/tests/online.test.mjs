// The online account through the browser sign-in, granted and refused, and what the online service answers shown
// in the history: its leaderboard and the day's challenge. All against the fake online service.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { after, before, test } from "node:test";
import { binary, freePort, startBackend } from "./backend.mjs";
import { launch, PC, PHONE, shot, watchedPage } from "./browser.mjs";

const fake = process.env.QUELZO_FAKE_CLOUD ?? resolve(dirname(binary), "quelzo-fake-cloud");
const ACCOUNTS = [["tireur@example.org", "secret-pass", "remote-1"], ["rivale@example.org", "other-pass", "remote-2"]];

let cloud;
let cloudUrl;
let browser;
before(async () => {
  if (!existsSync(fake)) return;
  cloud = spawn(fake, ["--port", "0", ...ACCOUNTS.flatMap((a) => ["--account", a.join(":")])], { stdio: ["ignore", "pipe", "inherit"] });
  cloudUrl = await new Promise((ok, fail) => {
    cloud.stdout.on("data", (d) => {
      const m = String(d).match(/listening on (\S+)/);
      if (m) ok(m[1]);
    });
    cloud.once("exit", () => fail(new Error("the fake online service ended")));
  });
  browser = await launch();
});
after(async () => {
  await browser?.close();
  cloud?.kill("SIGTERM");
});

// A backend that signs in through the fake, its callback listener on a port of its own.
const linkedBackend = async () =>
  startBackend({ env: { QUELZO_BACKEND_URL: cloudUrl, QUELZO_OAUTH_URL: cloudUrl, QUELZO_OAUTH_CALLBACK_PORT: String(await freePort()) } });

// Uploads, straight to the fake as an account's desktop would, one match of the game with the shots' points.
async function upload(email, password, gameType, points) {
  const form = new URLSearchParams({ username: email, password });
  const login = await (await fetch(cloudUrl + "/api/auth/jwt/login", { method: "POST", body: form })).json();
  const me = await (await fetch(cloudUrl + "/api/users/me", { headers: { Authorization: `Bearer ${login.access_token}` } })).json();
  const post = async (path, body) =>
    (await fetch(cloudUrl + path, { method: "POST", headers: { Authorization: `Bearer ${login.access_token}`, "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
  const session = await post("/api/training/sessions", { shooter_id: me.id });
  const match = await post("/api/training/matches", { training_session_id: session.id, game_type: gameType });
  const round = await post("/api/training/rounds", { match_id: match.id, round_number: 1 });
  for (const p of points) await post("/api/training/shots", { round_id: round.id, x: 320, y: 180, points: p });
}

// Opens the sign-in page the way a user does, from the link, in a tab of its own; `deny` refuses there.
async function signInWithBrowser(page, { deny = false } = {}) {
  await page.getByRole("button", { name: "Lier au compte en ligne" }).click();
  await page.getByRole("button", { name: "Connexion par le navigateur" }).click();
  const link = page.getByRole("link", { name: "Ouvrir la page de connexion" });
  await link.waitFor();
  await page.waitForSelector("text=En attente de la connexion…");
  if (deny)
    await page.context().route("**/fake-google/authorize?*", (route) => route.continue({ url: route.request().url() + "&deny=1" }));
  const [popup] = await Promise.all([page.waitForEvent("popup"), link.click()]);
  await popup.waitForLoadState();
  return popup;
}

test("a profile linked through the browser sign-in, its online leaderboard and the day's challenge shown", async (t) => {
  if (!cloud) assert.fail("no fake online service: build quelzo-fake-cloud");
  const backend = await linkedBackend();
  try {
    if ((await fetch(backend.url + "/api/rizizodad/google")).status === 404) assert.fail("the backend lacks its browser sign-in route");
    await backend.api("/api/users", { name: "Inès" });
    const { page, problems, close } = await watchedPage(browser, PHONE);
    await page.goto(backend.url + "/#/profiles");
    const popup = await signInWithBrowser(page);
    // The sign-in page sent the browser back to the desktop's callback, and the page's polling saw it.
    assert.match(new URL(popup.url()).pathname, /^\/callback/);
    await page.waitForSelector("text=Lié au compte en ligne tireur@example.org");
    assert.equal(await page.getByRole("link", { name: "Ouvrir la page de connexion" }).count(), 0, "the link goes once used");
    const user = (await backend.api("/api/users")).users[0];
    assert.equal(user.remote_user_id, "remote-1");
    assert.equal(user.cloud_email, "tireur@example.org");
    await page.getByRole("button", { name: "Activer" }).click();
    await page.waitForSelector("text=actif, connecté");
    await shot(page, "profiles-browser-signin-phone");

    // Two accounts' best matches on the service's board: the rival first, each with rank, name, points and date.
    await upload("tireur@example.org", "secret-pass", "max_points_shots", [10, 9, 8]);
    await upload("tireur@example.org", "secret-pass", "max_points_shots", [5]);
    await upload("rivale@example.org", "other-pass", "max_points_shots", [10, 10, 10]);
    await page.goto(backend.url + "/#/history");
    await page.getByRole("tab", { name: "Classements" }).click();
    const board = page.locator('[data-testid="online-board"] li');
    await board.first().waitFor();
    const rows = await board.evaluateAll((items) => items.map((li) => li.innerText.replace(/\s+/g, " ").trim()));
    assert.equal(rows.length, 2);
    const today = new Date().toLocaleDateString("fr-FR", { dateStyle: "short" });
    assert.match(rows[0], new RegExp(`^1 rivale · ${today.replace(/\//g, "\\/")} \\d\\d:\\d\\d 30 points$`));
    assert.match(rows[1], /^2 tireur · .+ 27 points$/);
    assert.equal(await board.first().locator(".rank").getAttribute("aria-label"), "rang 1");
    await shot(page, "history-online-board-phone");
    await page.getByLabel("Période").selectOption("alltime");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="online-board"] li').length === 2);
    await page.getByLabel("Jeu").selectOption("first_to_50");
    await page.waitForSelector("text=Personne au classement.");
    await page.getByRole("tab", { name: "Défis du jour" }).click();
    const challenge = page.locator('[data-testid="challenge"]');
    await challenge.waitFor();
    assert.match(await challenge.innerText(), /Points en 5 tirs — 1 manche\(s\)/);
    await close();
    assert.deepEqual(problems, []);
  } finally {
    await backend.stop();
  }
});

test("a browser sign-in refused on the service's page: the page says so and links nothing", async (t) => {
  if (!cloud) assert.fail("no fake online service: build quelzo-fake-cloud");
  const backend = await linkedBackend();
  try {
    if ((await fetch(backend.url + "/api/rizizodad/google")).status === 404) assert.fail("the backend lacks its browser sign-in route");
    await backend.api("/api/users", { name: "Jules" });
    const { page, problems, close } = await watchedPage(browser, PC);
    await page.goto(backend.url + "/#/profiles");
    await signInWithBrowser(page, { deny: true });
    const refusal = page.getByRole("status").filter({ hasText: "La connexion a échoué" });
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /access_denied/, "with the service's reason");
    assert.equal(await page.getByRole("link", { name: "Ouvrir la page de connexion" }).count(), 0);
    await shot(page, "profiles-signin-refused-pc");
    const user = (await backend.api("/api/users")).users[0];
    assert.equal(user.has_cloud_link, false);
    assert.equal(user.remote_user_id, null);
    // The page has read the outcome with its sign-in's id, so the backend has forgotten it.
    assert.equal((await backend.api("/api/rizizodad/google/status")).status, "idle");
    // The refused attempt leaves the way open: a second one can be started.
    await page.getByRole("button", { name: "Connexion par le navigateur" }).click();
    await page.getByRole("link", { name: "Ouvrir la page de connexion" }).waitFor();
    await close();
    assert.deepEqual(problems, []);
  } finally {
    await backend.stop();
  }
});
