// The live and target set-up screens in Chromium against the real backend on the simulated camera.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startBackend } from "./backend.mjs";
import { checkKeyboardAndLabels, launch, median, PC, PHONE, shot, watchedPage } from "./browser.mjs";

// The backend's default target on the simulator is centred at (320, 180) with radius 90: the first pulse is a 10,
// the second (30 px right) a 9. The script loops every 2 s, so shots keep arriving while the page is open.
const SCRIPT = {
  description: "a 10 and a 9, every 2 s",
  loop: true,
  frames: 420,
  pulses: [
    { frame: 100, x: 320, y: 180, duration: 4, radius: 6 },
    { frame: 310, x: 350, y: 180, duration: 4, radius: 6 },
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

for (const [size, viewport] of [["pc", PC], ["phone", PHONE]]) {
  test(`live page at ${viewport.width}x${viewport.height}: video, shots drawn with their scores, no layout shift`, async () => {
    const { page, problems, close } = await watchedPage(browser, viewport);
    // Each shot event as it reaches the page's own socket, before the page handles it, and the first frame after
    // it that shows one mark more than before.
    await page.addInitScript(() => {
      window.__events = [];
      const marks = () => document.querySelectorAll(".live-target .mark").length;
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener("message", (m) => {
            const e = JSON.parse(m.data);
            if (e.type !== "shot_detected") return;
            const record = { at: performance.now(), score: e.data.score, before: marks() };
            window.__events.push(record);
            const look = () => {
              if (marks() > record.before) {
                record.drawn = performance.now();
                record.count = marks();
                record.last = document.querySelector(".live-target .mark-last")?.textContent.trim();
              } else if (performance.now() - record.at < 5000) requestAnimationFrame(look);
            };
            requestAnimationFrame(look);
          });
        }
      };
    });
    await page.goto(backend.url + "/");
    await page.waitForSelector('[data-connection="online"]');
    await page.evaluate(() => fetch("/api/clear_shots", { method: "POST" }));
    await page.waitForFunction(() => document.querySelectorAll(".live-target .mark").length <= 1);

    // Video frames: the stream's picture at its own size, changing from frame to frame.
    await page.waitForFunction(() => document.querySelector("img.video")?.naturalWidth > 0);
    await page.evaluate(() => {
      const img = document.querySelector("img.video");
      window.__grab = () => {
        const c = document.createElement("canvas");
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        c.getContext("2d").drawImage(img, 0, 0);
        return c.toDataURL();
      };
      window.__first = window.__grab();
    });
    // However slowly the machine delivers them, a later picture differs from the first (the sensor's noise).
    await page.waitForFunction(() => window.__grab() !== window.__first, null, { polling: 100 }).catch((e) => {
      throw new Error(`the video shows new frames: ${e.message}`);
    });
    const frames = await page.evaluate(() => {
      const img = document.querySelector("img.video");
      const box = img.parentElement.getBoundingClientRect();
      return { w: img.naturalWidth, h: img.naturalHeight, box: box.width / box.height };
    });
    assert.equal(frames.w, 640);
    assert.equal(frames.h, 360);
    assert.ok(Math.abs(frames.box - 640 / 360) < 0.01, `video box keeps the stream's aspect ratio (${frames.box})`);

    await page.evaluate(() => (window.__events = []));
    const videoBefore = await page.locator(".video-box").boundingBox();
    await page.evaluate(() => {
      window.__shifts = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.__shifts += e.value;
      }).observe({ type: "layout-shift" });
    });
    const latencies = [];
    const scoreOf = async (number) =>
      page.evaluate((k) => {
        for (const row of document.querySelectorAll(".series tbody tr"))
          if (row.cells[0].textContent.trim() === String(k)) return Number(row.cells[1].textContent);
        return null;
      }, number);
    for (let n = 1; n <= 3; n++) {
      await page.waitForFunction((k) => window.__events[k - 1]?.drawn !== undefined, n);
      const event = await page.evaluate((k) => window.__events[k - 1], n);
      assert.ok([9, 10].includes(event.score), `scripted score ${event.score}`);
      // Drawn within a second of its event, numbered in order, the newest highlighted, its score in the table.
      assert.ok(event.drawn - event.at < 1000, `drawn ${event.drawn - event.at} ms after its event`);
      latencies.push(event.drawn - event.at);
      assert.equal(event.last, String(event.count));
      assert.equal(await scoreOf(event.count), event.score);
    }
    const total = await page.evaluate(() => {
      let sum = 0;
      for (const cell of document.querySelectorAll(".series td.score")) sum += Number(cell.textContent);
      return sum;
    });
    const captions = (await page.locator(".series caption strong").allTextContents()).reduce((a, s) => a + Number(s), 0);
    assert.equal(captions, total, "series totals add up to the shots' scores");
    assert.deepEqual(await page.locator(".video-box").boundingBox(), videoBefore, "the video does not move while shots arrive");
    const shift = await page.evaluate(() => window.__shifts);
    assert.ok(shift < 0.001, `cumulative layout shift ${shift}`);
    console.log(`shot-to-draw latency at ${size}: median ${median(latencies).toFixed(1)} ms over ${latencies.length} shots`);
    await shot(page, `live-${size}`);

    // The firing-line view: the last score and the series total, the five paddles.
    await page.getByRole("button", { name: "Vue pas de tir" }).click();
    await page.waitForSelector(".firing-line");
    assert.equal(await page.locator(".firing-line .paddles .paddle").count(), 5);
    assert.equal(await page.locator(".firing-line .paddles .paddle-hit").count(), await page.locator(".series").first().locator("tbody tr").count());
    await shot(page, `firing-line-${size}`);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".firing-line", { state: "detached" });

    // Clearing every shot asks first, then empties the target.
    await page.getByRole("button", { name: "Effacer tous les tirs" }).click();
    await page.getByRole("button", { name: "Confirmer" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".live-target .mark").length <= 1);
    const a11y = await checkKeyboardAndLabels(page);
    assert.deepEqual(a11y.unnamed, []);
    assert.deepEqual(a11y.unreachable, []);
    await close();
    assert.deepEqual(problems, []);
  });

  test(`target set-up at ${viewport.width}x${viewport.height}: switch state, hold to move, radius, markers, apply, save`, async () => {
    const { page, problems, close } = await watchedPage(browser, viewport);
    await page.goto(backend.url + "/#/setup");
    await page.waitForSelector('[data-connection="online"]');
    const toggle = page.getByRole("switch");
    const initially = (await backend.api("/api/status")).calibration_mode;
    assert.equal(await toggle.getAttribute("aria-checked"), String(initially));
    await toggle.click();
    await page.waitForFunction((v) => document.querySelector("[role=switch]").getAttribute("aria-checked") === String(!v), initially);
    assert.equal((await backend.api("/api/status")).calibration_mode, !initially);
    if (initially) await toggle.click();
    else await backend.api("/api/calibrate", {});

    // Marker status in words, as it streams.
    await page.waitForSelector("text=4 repère(s) sur 4 vus.");
    await page.waitForSelector("text=Cadrage correct.");

    // Press and hold: several steps of 2 px while held, none after the release.
    const steps = { sent: 0, answered: 0 };
    const isStep = (r) => new URL(r.url()).pathname === "/api/move_target";
    page.on("request", (r) => isStep(r) && steps.sent++);
    for (const end of ["requestfinished", "requestfailed"]) page.on(end, (r) => isStep(r) && steps.answered++);
    const y0 = (await backend.api("/api/status")).target_config.center_y;
    const up = page.getByRole("button", { name: "Monter" });
    await up.hover();
    await page.mouse.down();
    await page.waitForFunction(async (y) => (await (await fetch("/api/status")).json()).target_config.center_y <= y - 6, y0);
    await page.mouse.up();
    // The step under way at the release lands, however slow its answer.
    while (steps.answered < steps.sent) await new Promise((ok) => setTimeout(ok, 50));
    const y1 = (await backend.api("/api/status")).target_config.center_y;
    await page.waitForTimeout(400);
    assert.equal((await backend.api("/api/status")).target_config.center_y, y1, "moving stops with the release");
    assert.equal((y0 - y1) % 2, 0);

    await page.getByLabel("Rayon (pixels)").fill("120");
    await page.getByRole("button", { name: "Appliquer le rayon" }).click();
    await page.waitForFunction(async () => (await (await fetch("/api/status")).json()).target_config.outer_radius === 120);

    await page.getByRole("button", { name: "Appliquer l'estimation" }).click();
    await page.waitForSelector("text=Estimation appliquée.");
    const placed = (await backend.api("/api/status")).target_config;
    assert.deepEqual([placed.center_x, placed.center_y, placed.outer_radius], [320, 131, 28]);
    await page.getByRole("button", { name: "Enregistrer la cible" }).click();
    await page.waitForSelector("text=Cible enregistrée.");
    await shot(page, `setup-${size}`);
    const a11y = await checkKeyboardAndLabels(page);
    assert.deepEqual(a11y.unnamed, []);
    assert.deepEqual(a11y.unreachable, []);
    // Put the default target back for the other tests.
    await backend.api("/api/set_radius", { radius: 90 });
    await backend.api("/api/reset_target", {});
    await close();
    assert.deepEqual(problems, []);
  });
}

test("a lost backend shows the offline state, and the page restores the state of the one that comes back", async () => {
  const first = await startBackend({ script: SCRIPT });
  const ports = { httpPort: first.httpPort, wsPort: first.wsPort };
  const { page, problems, close } = await watchedPage(browser, PC);
  try {
    await page.goto(first.url + "/");
    await page.waitForSelector('[data-connection="online"]');
    await page.waitForFunction(() => document.querySelectorAll(".live-target .mark").length >= 1);
    await first.stop();
    await page.waitForSelector('[data-connection="offline"]');
    assert.ok(await page.getByRole("alert").filter({ hasText: "ne répond pas" }).isVisible());
    // The last rate read is not shown as if it were live.
    assert.equal(await page.locator('[data-testid="fps"]').textContent(), "— images/s");
    // Refused connections are what an absent backend gives: only problems after its return count.
    problems.length = 0;
    const again = await startBackend({ script: { description: "no shot", pulses: [] }, ports });
    try {
      await page.waitForSelector('[data-connection="online"]');
      problems.length = 0;
      // The new backend has no shot: the page shows its state, not the old one.
      await page.waitForFunction(() => document.querySelectorAll(".live-target .mark").length === 0);
      await page.waitForFunction(() => document.querySelector("img.video")?.naturalWidth === 640);
      assert.deepEqual((await again.api("/api/status")).shots, []);
      await page.waitForTimeout(500);
      assert.deepEqual(problems, []);
    } finally {
      await again.stop();
    }
  } finally {
    await close();
  }
});

test("first paint of the live page, measured over several loads", async () => {
  const paints = [];
  for (let i = 0; i < 5; i++) {
    const { page, problems, close } = await watchedPage(browser, PC);
    await page.goto(backend.url + "/");
    await page.waitForSelector(".live-target svg.target");
    paints.push(await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN));
    await close();
    assert.deepEqual(problems, []);
  }
  assert.ok(paints.every((p) => p > 0), "the page paints");
  console.log(`first contentful paint: median ${median(paints).toFixed(0)} ms over ${paints.length} loads`);
});

test("the detection mode and a bright scene's warning with its advice", async () => {
  const { page, problems, close } = await watchedPage(browser, PHONE);
  // The status as the backend gives it, with a scene found too bright (the simulator's card never is).
  await page.route("**/api/status", async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    body.detection = { mode: "auto", active: "adaptive", scene_too_bright: true, bright_area_px: 5400 };
    await route.fulfill({ response, json: body });
  });
  await page.goto(backend.url + "/");
  await page.waitForSelector('[data-connection="online"]');
  const warning = page.getByRole("alert").filter({ hasText: "Scène trop lumineuse" });
  await warning.waitFor();
  assert.match(await warning.textContent(), /5400 pixels/);
  assert.match(await warning.textContent(), /fermez les rideaux/);
  assert.match(await page.locator(".chips").textContent(), /Détection en cours : adaptative/);
  assert.equal(await page.getByLabel("Mode de détection").inputValue(), "auto");
  await shot(page, "live-bright-phone");
  await close();
  assert.deepEqual(problems, []);
});

test("the camera's exposure: the simulator offers none and the page says so", async () => {
  const { page, problems, close } = await watchedPage(browser, PHONE);
  await page.goto(backend.url + "/");
  await page.waitForSelector('[data-connection="online"]');
  assert.deepEqual(await backend.api("/api/camera/exposure"), { status: "ok", message: "Camera exposure", supported: false, auto_exposure: null, exposure: null });
  const state = page.locator('[data-testid="exposure-state"]');
  await state.waitFor();
  assert.equal(await state.textContent(), "Exposition de la caméra : non disponible, cette caméra ne permet pas de la régler.");
  assert.equal(await page.getByRole("switch", { name: "Exposition automatique" }).count(), 0, "nothing to switch");
  await close();
  assert.deepEqual(problems, []);
});

test("the camera's exposure: the bright-scene advice leads to it, and the page shows what the camera took", async () => {
  const { page, problems, close } = await watchedPage(browser, PC);
  await page.route("**/api/status", async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    body.detection = { mode: "auto", active: "adaptive", scene_too_bright: true, bright_area_px: 5400 };
    await route.fulfill({ response, json: body });
  });
  // A camera that takes manual exposure but rounds the value to its own steps of 10, and refuses negative ones.
  const camera = { supported: true, auto_exposure: true, exposure: 120 };
  const posted = [];
  await page.route("**/api/camera/exposure", async (route) => {
    const request = route.request();
    if (request.method() === "GET") return route.fulfill({ json: { status: "ok", message: "Camera exposure", ...camera } });
    const body = request.postDataJSON();
    posted.push(body);
    if (body.exposure !== undefined && body.exposure < 0)
      return route.fulfill({ json: { status: "error", message: "The camera did not take the exposure setting" } });
    camera.auto_exposure = body.auto;
    if (body.exposure !== undefined) camera.exposure = Math.round(body.exposure / 10) * 10;
    return route.fulfill({ json: { status: "ok", message: "Camera exposure set", ...camera } });
  });
  await page.goto(backend.url + "/");
  await page.waitForSelector('[data-connection="online"]');
  const state = page.locator('[data-testid="exposure-state"]');
  await state.waitFor();
  assert.equal(await state.textContent(), "La caméra règle son exposition elle-même.");
  await page.getByRole("button", { name: "Régler l'exposition" }).click();
  const toggle = page.getByRole("switch", { name: "Exposition automatique" });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "switch", "the advice puts the focus on the control");
  assert.equal(await toggle.getAttribute("aria-checked"), "true");
  await toggle.click();
  await page.waitForSelector("text=La caméra indique une exposition fixe de 120.");
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  await page.getByLabel("Exposition (unités de la caméra)").fill("87");
  await page.getByRole("button", { name: "Appliquer l'exposition" }).click();
  // What the camera reports back, not what was typed.
  await page.waitForSelector("text=La caméra indique une exposition fixe de 90.");
  assert.equal(await page.getByLabel("Exposition (unités de la caméra)").inputValue(), "90");
  await page.getByLabel("Exposition (unités de la caméra)").fill("-5");
  await page.getByRole("button", { name: "Appliquer l'exposition" }).click();
  await page.waitForSelector("text=Erreur : la caméra n'a pas pris ce réglage.");
  assert.match(await state.textContent(), /fixe de 90/, "a refused value changes nothing shown");
  await shot(page, "live-exposure-pc");
  const a11y = await checkKeyboardAndLabels(page);
  assert.deepEqual(a11y.unnamed, []);
  assert.deepEqual(a11y.unreachable, []);
  await toggle.click();
  await page.waitForSelector("text=La caméra règle son exposition elle-même.");
  assert.deepEqual(posted, [{ auto: false }, { auto: false, exposure: 87 }, { auto: false, exposure: -5 }, { auto: true }]);
  await close();
  assert.deepEqual(problems, []);
});
