#!/usr/bin/env node
// How long a shot takes from its event reaching the page to its mark drawn on the live target, in Chromium on the
// real backend and the simulated camera firing every half second, at phone and PC size.
//   node bench/shot-to-draw.mjs            (after a build; QUELZO_BINARY names another one, QUELZO_SHOTS the count)
// Prints the median and the 99th percentile in milliseconds.
import { startBackend } from "../frontend/tests/backend.mjs";
import { launch, median, PC, PHONE, watchedPage } from "../frontend/tests/browser.mjs";

const SHOTS = Number(process.env.QUELZO_SHOTS ?? 100);
const SCRIPT = { loop: true, frames: 105, pulses: [{ frame: 50, x: 325, y: 182, duration: 4, radius: 6 }] };
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(p * values.length))];

const backend = await startBackend({ script: SCRIPT });
const browser = await launch();
try {
  for (const [size, viewport] of [["phone", PHONE], ["pc", PC]]) {
    const { page, close } = await watchedPage(browser, viewport);
    // Each shot event as the page's socket gets it, and the first frame that shows one more row in the series.
    await page.addInitScript(() => {
      window.__latencies = [];
      const rows = () => document.querySelectorAll(".series tbody tr").length;
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener("message", (m) => {
            if (JSON.parse(m.data).type !== "shot_detected") return;
            const at = performance.now();
            const before = rows();
            const look = () => {
              if (rows() > before) window.__latencies.push(performance.now() - at);
              else if (performance.now() - at < 5000) requestAnimationFrame(look);
            };
            requestAnimationFrame(look);
          });
        }
      };
    });
    await page.goto(backend.url + "/#/live");
    await page.waitForSelector('[data-connection="online"]');
    await backend.api("/api/clear_shots", {});
    await page.waitForFunction((n) => window.__latencies.length >= n, SHOTS, { timeout: SHOTS * 2000 });
    const latencies = await page.evaluate(() => window.__latencies);
    console.log(`${size}: median ${median(latencies).toFixed(1)} ms, p99 ${percentile(latencies, 0.99).toFixed(1)} ms over ${latencies.length} shots`);
    await close();
  }
} finally {
  await browser.close();
  await backend.stop();
}
