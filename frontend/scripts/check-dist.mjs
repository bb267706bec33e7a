// Builds the front end into a temporary folder and compares it with the committed dist/: the product runs from
// dist/ without Node, so dist/ must be what the sources build to.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const fresh = mkdtempSync(join(tmpdir(), "quelzo-dist-"));

const files = (dir) =>
  readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });

try {
  execFileSync(process.execPath, [join(root, "node_modules/typescript/bin/tsc"), "--noEmit", "-p", root], { stdio: "inherit" });
  execFileSync(process.execPath, [join(root, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "warn"], {
    cwd: root,
    env: { ...process.env, QUELZO_DIST_DIR: fresh },
    stdio: "inherit",
  });
  const built = files(fresh).map((f) => relative(fresh, f)).sort();
  const committed = files(join(root, "dist")).map((f) => relative(join(root, "dist"), f)).sort();
  const problems = [];
  for (const f of built) {
    if (!committed.includes(f)) problems.push(`missing from dist/: ${f}`);
    else if (!readFileSync(join(fresh, f)).equals(readFileSync(join(root, "dist", f)))) problems.push(`differs: ${f}`);
  }
  for (const f of committed) if (!built.includes(f)) problems.push(`left over in dist/: ${f}`);
  if (problems.length) {
    console.error(`frontend/dist is not the build of the sources (run npm run build in frontend/):\n  ${problems.join("\n  ")}`);
    process.exitCode = 1;
  } else {
    console.log(`frontend/dist is current (${built.length} files)`);
  }
} finally {
  rmSync(fresh, { recursive: true, force: true });
}
