// Debian's Chromium driven by playwright-core, with every page watched: a console error, an uncaught exception, a
// failed request or an answer of 400 or more fails the test that made it.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const PHONE = { width: 390, height: 844 };
export const PC = { width: 1280, height: 800 };

export const screenshotDir = process.env.QUELZO_SCREENSHOT_DIR ?? join(tmpdir(), "quelzo-frontend-screenshots");
mkdirSync(screenshotDir, { recursive: true });

export async function launch() {
  return chromium.launch({
    executablePath: process.env.QUELZO_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-dev-shm-usage"],
  });
}

// A page at `viewport` whose problems collect in `problems`.
export async function watchedPage(browser, viewport) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  // Each wait ends when the page shows what it waits for; shots come at the simulator's pace, which a loaded
  // machine slows, so the time-out only bounds a page that never gets there.
  context.setDefaultTimeout(120_000);
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()} ${m.location()?.url ?? ""}`));
  page.on("pageerror", (e) => problems.push(`exception: ${e.message}`));
  page.on("requestfailed", (r) => {
    // The page closes the endless video stream itself when it leaves the screens that show it, a round video's
    // player drops its own requests to seek or to stop, and a reload drops the requests still under way, as a close
    // does; none of that is a failure.
    const aborted = r.failure()?.errorText === "net::ERR_ABORTED";
    const path = new URL(r.url()).pathname;
    const dropped = aborted && (path === "/video_feed" || path.endsWith("/play") || reloading.has(page));
    if (!dropped && !closing.has(page)) problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("response", (r) => r.status() >= 400 && problems.push(`HTTP ${r.status()}: ${r.url()}`));
  const reload = async () => {
    reloading.add(page);
    try {
      await page.reload();
    } finally {
      reloading.delete(page);
    }
  };
  return { page, problems, reload, close: () => closePage(page, context) };
}

const closing = new Set();
const reloading = new Set();
async function closePage(page, context) {
  closing.add(page);
  await context.close();
}

export async function shot(page, name) {
  await page.evaluate(() => document.activeElement?.blur?.());
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

// Every control can be reached with Tab and has a name a screen reader can say.
export async function checkKeyboardAndLabels(page) {
  const controls = await page.evaluate(() => {
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const all = [...document.querySelectorAll("button, a[href], input, select, textarea, [role=switch]")].filter(
      (e) => visible(e) && !e.disabled,
    );
    all.forEach((e, i) => e.setAttribute("data-control", String(i)));
    const nameOf = (e) =>
      (e.getAttribute("aria-label") ?? "").trim() ||
      (e.labels && [...e.labels].map((l) => l.textContent).join(" ").trim()) ||
      (e.textContent ?? "").trim() ||
      (e.getAttribute("title") ?? "").trim();
    return all.map((e) => ({ id: e.getAttribute("data-control"), name: nameOf(e), html: e.outerHTML.slice(0, 80) }));
  });
  const unnamed = controls.filter((c) => !c.name).map((c) => c.html);
  const reached = new Set();
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < controls.length + 5; i++) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => document.activeElement?.getAttribute("data-control") ?? null);
    if (id !== null) reached.add(id);
  }
  const unreachable = controls.filter((c) => !reached.has(c.id)).map((c) => c.html);
  return { count: controls.length, unnamed, unreachable };
}

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
