// The real `quelzo --backend-only` for the browser tests: temporary home, data, log and working folders, free
// loopback ports, the simulated camera with a script of pulses.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const binary = process.env.QUELZO_BINARY ?? resolve(here, "../../out/default/bin/quelzo");

// A port below the ephemeral range that nothing listens on now.
export async function freePort(taken = []) {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (taken.includes(port)) continue;
    const free = await new Promise((ok) => {
      const server = createServer();
      server.once("error", () => ok(false));
      server.listen(port, "0.0.0.0", () => server.close(() => ok(true)));
    });
    if (free) return port;
  }
}

// `ports`: {httpPort, wsPort} to take again (a backend that comes back), else free ones.
export async function startBackend({ script, env = {}, ports, setup = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), "quelzo-gui-"));
  for (const d of ["home", "data", "work", "logs"]) mkdirSync(join(root, d));
  const httpPort = ports?.httpPort ?? (await freePort([]));
  const wsPort = ports?.wsPort ?? (await freePort([httpPort]));
  const deadUrl = `http://127.0.0.1:${await freePort([httpPort, wsPort])}`;
  const childEnv = { ...process.env };
  for (const name of ["CAMERA_INDEX", "QUELZO_BACKEND_CAMERA_INDEX", "QUELZO_BACKEND_BUILD_ENV", "QUELZO_BACKEND_BUNDLE_DIR", "QUELZO_VIDEO_PACE", "QUELZO_DEBUG_FRAMES_MAX_MB"])
    delete childEnv[name];
  Object.assign(childEnv, {
    HOME: join(root, "home"),
    XDG_DATA_HOME: join(root, "data"),
    QUELZO_LOG_DIR: join(root, "logs"),
    QUELZO_DEBUG_FRAMES: "0",
    QUELZO_HTTP_PORT: String(httpPort),
    QUELZO_WS_PORT: String(wsPort),
    QUELZO_VIDEO_SOURCE: "simulator",
    // Never the real online service: a port nothing listens on, unless a test names the fake's address.
    QUELZO_BACKEND_URL: deadUrl,
    QUELZO_OAUTH_URL: deadUrl,
    // The front end of this checkout, whichever build of the backend runs it.
    QUELZO_BACKEND_BUNDLE_DIR: resolve(here, "../.."),
  });
  if (script) {
    writeFileSync(join(root, "script.json"), JSON.stringify(script));
    childEnv.QUELZO_VIDEO_SOURCE = `simulator:${join(root, "script.json")}`;
  }
  Object.assign(childEnv, env);
  const child = spawn(binary, ["--backend-only"], { cwd: join(root, "work"), env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((ok) => child.once("exit", ok));
  const url = `http://127.0.0.1:${httpPort}`;
  const backend = {
    url,
    root,
    httpPort,
    wsPort,
    pid: child.pid,
    output: () => output,
    async api(path, body) {
      const init = body === undefined ? {} : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) };
      return (await fetch(url + path, init)).json();
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  // A loaded machine or a sanitizer's build starts it slowly: the deadline only bounds one that never answers.
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline && child.exitCode === null) {
    try {
      const status = await (await fetch(url + "/api/status")).json();
      if (status.resolution) {
        // Out of target set-up, as the demo leaves it: shots fired during set-up join no series.
        if (status.calibration_mode && !setup) await backend.api("/api/calibrate", {});
        return backend;
      }
    } catch {
      /* not up yet */
    }
    await new Promise((ok) => setTimeout(ok, 100));
  }
  await backend.stop();
  throw new Error(`backend did not start:\n${output}`);
}
