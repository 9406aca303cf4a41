// The desktop program on a machine without a usable display: one clear line on standard error
// and in agent.log, exit code 1, never Qt's abort.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const appDir = process.env.APP_DIR;
if (!appDir) throw new Error("APP_DIR must be set");

function run(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(appDir, "radaduv"), [], { env, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (d) => (stderr += d));
    child.stdout.resume();
    const t = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("radaduv kept running without a display"));
    }, 30000);
    child.on("exit", (code, signal) => {
      clearTimeout(t);
      resolve({ code, signal, stderr });
    });
  });
}

test("without a display: one line that says what to set, and exit code 1", async () => {
  let unused = 700;
  while (fs.existsSync(`/tmp/.X11-unix/X${unused}`)) unused++;
  const cases = [
    { env: {}, says: /^radaduv: no display found: / },
    { env: { DISPLAY: `:${unused}` }, says: new RegExp(`^radaduv: no display found \\(no X server answers at DISPLAY=:${unused}\\)`) },
    { env: { QT_QPA_PLATFORM: "xcb" }, says: /QT_QPA_PLATFORM=xcb needs DISPLAY/ },
  ];
  for (const c of cases) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-nodisplay-"));
    try {
      const env = { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: home, ...c.env };
      const r = await run(env);
      const what = JSON.stringify(c.env);
      assert.deepEqual({ code: r.code, signal: r.signal }, { code: 1, signal: null }, `${what}: ${r.stderr}`);
      const lines = r.stderr.trim().split("\n");
      assert.equal(lines.length, 1, `${what}: ${r.stderr}`);
      assert.match(lines[0], c.says);
      assert.match(lines[0], /set DISPLAY .* or QT_QPA_PLATFORM/);
      const log = fs.readFileSync(path.join(home, ".radaduv", "agent.log"), "utf8");
      assert.ok(log.includes(lines[0].replace(/^radaduv: /, "")), `${what}: agent.log has the line: ${log}`);
      assert.match(log, / ERROR tavro_agent\.web: no display found/);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
});
