// The update at start-up end to end: the real desktop program under Xvfb against the reference
// backend, running as an AppImage whose file is a temporary stand-in (never the build's own
// program). A newer Linux release is downloaded with its progress shown, installed over that
// file and started; refused releases leave it as it was and the window opens after the
// reason has been shown; nothing newer shows no dialog at all.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Cdp, getJson, postJson } from "./cdp.mjs";
import { Children, sleep, until, waitLine } from "./children.mjs";
import { startAgent } from "./desktop.mjs";

const appDir = process.env.APP_DIR;
const version = process.env.AGENT_VERSION;
if (!appDir || !version) throw new Error("APP_DIR and AGENT_VERSION must be set");
const artefacts = path.join(process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts"), "update");
fs.mkdirSync(artefacts, { recursive: true });

const DIALOG = "RadadUV - Actualizacion disponible";
const children = new Children(artefacts);
let base, backend, display;
// A listener on a non-loopback address of this machine, for the redirect to plain http.
let plain, plainHits = 0;

before(async () => {
  base = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-e2e-update-"));
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--control"], process.env, "devserver");
  [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");

  // Without -noreset the server resets each time the program between two runs leaves it.
  let n = 300 + Math.floor(Math.random() * 300);
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  display = `:${n}`;
  children.start("Xvfb", [display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"], process.env, "xvfb");
  await until(() => fs.existsSync(`/tmp/.X11-unix/X${n}`), "the X server", 10000, 100);

  const ip = Object.values(os.networkInterfaces()).flat().find((a) => a && a.family === "IPv4" && !a.internal)?.address;
  if (ip) {
    const server = net.createServer((s) => { plainHits++; s.destroy(); });
    await new Promise((r) => server.listen(0, ip, r));
    plain = { server, url: `http://${ip}:${server.address().port}/radaduv-nuevo.AppImage` };
  }
});

after(async () => {
  plain?.server.close();
  await children.stopAll();
  if (base) fs.rmSync(base, { recursive: true, force: true });
});

async function release(fields) {
  const r = await postJson(`${backend}/control/release`, { platform: "linux", name: "radaduv-nuevo.AppImage", ...fields });
  assert.equal(r.status, 200, `release: ${r.body}`);
}

const downloads = async () => (await getJson(`${backend}/control/downloads`)).body;
const packageRequests = (list) => list.filter((d) => d.path !== "/download/manifest.json");

function dialogShown() {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${DIALOG}$`],
      { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 5000 }).trim() !== "";
  } catch {
    return false;  // xdotool answers 1 when no window matches
  }
}

function grab(name) {
  try {
    execFileSync("import", ["-display", display, "-window", "root", path.join(artefacts, `${name}.png`)], { timeout: 20000 });
  } catch {
    /* a missing picture fails nothing by itself */
  }
}

/// A "new build": a shell program that appends one line to `record` when it starts, padded
/// with a comment to `size` bytes so that the download takes a while.
function newBuild(record, size) {
  const head = Buffer.from(`#!/bin/sh\necho "started $$" >> '${record}'\nexit 0\n`);
  const pad = Buffer.alloc(size - head.length, "#");
  for (let i = 1023; i < pad.length; i += 1024) pad[i] = 10;
  return Buffer.concat([head, pad]);
}

/// One start of the program as an AppImage installed at a fresh `install` file. Watches the X
/// screen and the DevTools port until the program ends or its window's page shows (then ends
/// it). Pictures of the screen while the dialog shows go to `<label>-N.png`.
async function run(label, { server = backend } = {}) {
  const home = fs.mkdtempSync(path.join(base, `${label}-`));
  const install = path.join(home, "opt", "RadadUV.AppImage");
  fs.mkdirSync(path.dirname(install), { recursive: true });
  const old = Buffer.from("#!/bin/sh\necho old build\n");
  fs.writeFileSync(install, old, { mode: 0o755 });
  fs.mkdirSync(path.join(home, "tmp"));

  const { agent, devtools } = await startAgent(children, {
    appDir, display, home, backend: server, name: `agent-${label}`,
    env: { APPIMAGE: install, TMPDIR: path.join(home, "tmp") },
  });
  const exit = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));
  const seen = { home, install, old, dialog: false, dialogAtPage: false, page: false, shots: 0 };
  let ended = null;
  exit.then((e) => (ended = e));
  const deadline = Date.now() + 90000;
  while (!ended && Date.now() < deadline) {
    const shown = dialogShown();
    if (shown) {
      seen.dialog = true;
      grab(`${label}-${String(++seen.shots).padStart(2, "0")}`);
    }
    const list = await getJson(`http://127.0.0.1:${devtools}/json/list`).catch(() => null);
    const page = Array.isArray(list?.body) && list.body.find((t) => t.type === "page" && /index\.html/.test(t.url));
    if (page) {
      seen.page = true;
      seen.dialogAtPage = dialogShown();
      // The window works: its page shows the sign-in form.
      const cdp = await Cdp.connect(page.webSocketDebuggerUrl);
      try {
        await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
        seen.signIn = true;
      } finally {
        cdp.close();
      }
      grab(`${label}-window`);
      agent.kill("SIGTERM");
      break;
    }
    await sleep(400);
  }
  seen.exit = await Promise.race([exit, sleep(10000).then(() => null)]);
  if (!seen.exit) agent.kill("SIGKILL");
  const appData = path.join(home, "local", "RadadUV");
  seen.agentLog = fs.existsSync(path.join(appData, "agent.log")) ? fs.readFileSync(path.join(appData, "agent.log"), "utf8") : "";
  seen.updaterLog = path.join(appData, "updater.log");
  fs.copyFileSync(path.join(appData, "agent.log"), path.join(artefacts, `${label}-agent.log`));
  return seen;
}

/// The package files left in the run's work folders.
function packagesLeft(home) {
  const tmp = path.join(home, "tmp");
  return fs.readdirSync(tmp).filter((d) => d.startsWith("radaduv_upd_"))
    .flatMap((d) => fs.readdirSync(path.join(tmp, d)).filter((f) => f.endsWith(".AppImage")));
}

test("a newer release is downloaded with its progress, installed over the AppImage and started", async () => {
  const record = path.join(base, "started.txt");
  const bytes = newBuild(record, 3 * 1024 * 1024 + 12345);
  await release({ version: "99.0.0", notes: "Version de prueba", data: bytes.toString("base64"),
                  delivery: "paced", pace_bytes: 65536, pace_ms: 60 });
  const before = (await downloads()).length;

  const seen = await run("ok");
  assert.deepEqual(seen.exit, { code: 0, signal: null }, "the program ends by itself with 0");
  assert.ok(seen.dialog, "the dialog showed");
  assert.ok(!seen.page, "no window was opened");
  assert.match(seen.agentLog, /INFO tavro_agent\.updater: update prompt: Instalando y reiniciando\.\.\.\n/);

  // The updater waits for the program to end, then puts the new build in place and starts it.
  await until(() => fs.existsSync(record), "the new build to start", 30000);
  await sleep(1500);
  assert.equal(fs.readFileSync(record, "utf8").trim().split("\n").length, 1, "started once");
  assert.ok(fs.readFileSync(seen.install).equals(bytes), "the published bytes are installed");
  assert.equal(fs.statSync(seen.install).mode & 0o777, 0o755);

  const got = packageRequests((await downloads()).slice(before));
  assert.equal(got.length, 1);
  assert.equal(got[0].completed, true);
  assert.equal(got[0].bytes_sent, bytes.length);
  assert.ok(seen.shots >= 3, `pictures of the dialog while it downloaded (${seen.shots})`);
});

test("refused releases leave the program as it was, say why for a while, then the window opens", async () => {
  const bytes = newBuild(path.join(base, "never.txt"), 256 * 1024);
  const cases = [
    { label: "mismatch", fields: { sha256: "0".repeat(64) }, reason: /^checksum invalido$/, fetched: true, deleted: true },
    { label: "truncated", fields: { delivery: "truncated" }, reason: /^descarga: /, fetched: true },
    { label: "nodigest", fields: { sha256: null }, reason: /^checksum invalido$/, fetched: false },
  ];
  if (plain) {
    // Redirects may lead to https only: this one ends the download unfollowed.
    cases.push({ label: "plainhttp", fields: { delivery: "redirect", redirect_url: plain.url },
                 reason: new RegExp("^url no segura: " + plain.url.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")),
                 fetched: true });
  }
  for (const c of cases) {
    await release({ version: "99.0.1", data: bytes.toString("base64"), delivery: "length", ...c.fields });
    const before = (await downloads()).length;
    const seen = await run(c.label);

    assert.ok(seen.dialog, `${c.label}: the dialog showed`);
    assert.ok(seen.page && seen.signIn, `${c.label}: the window opened afterwards and works`);
    assert.ok(!seen.dialogAtPage, `${c.label}: the dialog was gone before the window`);
    const m = seen.agentLog.match(/update prompt: Actualizacion fallida \((.*)\)\. Sigo con v(\S+)\. Log: (.*)\n/);
    assert.ok(m, `${c.label}: the failure was shown`);
    assert.match(m[1], c.reason, c.label);
    assert.equal(m[2] + ".", version + ".");
    assert.equal(m[3], seen.updaterLog);
    assert.ok(fs.readFileSync(seen.install).equals(seen.old), `${c.label}: the install file is untouched`);
    if (c.deleted) assert.deepEqual(packagesLeft(seen.home), [], `${c.label}: the package is deleted`);
    assert.ok(!fs.existsSync(path.join(base, "never.txt")), `${c.label}: nothing was started`);
    const got = packageRequests((await downloads()).slice(before));
    assert.equal(got.length > 0, c.fetched, `${c.label}: package requests ${JSON.stringify(got)}`);
  }
  assert.equal(plainHits, 0, "nothing reached the plain http listener");
});

test("nothing newer for this platform shows no dialog", async () => {
  const bytes = newBuild(path.join(base, "never.txt"), 4096);
  const cases = [
    { label: "same", set: () => release({ version, data: bytes.toString("base64") }) },
    { label: "older", set: () => release({ version: "1.0.0", data: bytes.toString("base64") }) },
    { label: "otheros", set: async () => {
        const r = await postJson(`${backend}/control/manifest`,
          { windows: { version: "99.0.0", url: `${backend}/download/x.exe`, sha256: "0".repeat(64) } });
        assert.equal(r.status, 200);
      } },
  ];
  for (const c of cases) {
    await c.set();
    const before = (await downloads()).length;
    const seen = await run(c.label);
    assert.ok(seen.page && seen.signIn, `${c.label}: the window opened and works`);
    assert.ok(!seen.dialog, `${c.label}: no dialog`);
    const got = (await downloads()).slice(before);
    assert.ok(got.some((d) => d.path === "/download/manifest.json"), `${c.label}: the manifest was asked`);
    assert.deepEqual(packageRequests(got), [], `${c.label}: nothing downloaded`);
    assert.ok(fs.readFileSync(seen.install).equals(seen.old));
    assert.doesNotMatch(seen.agentLog, /update prompt/);
  }
});

test("a backend that never answers delays the window by the check's limit only", async () => {
  const held = [];
  const silent = net.createServer((s) => held.push(s));
  await new Promise((r) => silent.listen(0, "127.0.0.1", r));
  try {
    const seen = await run("silent", { server: `http://127.0.0.1:${silent.address().port}` });
    assert.ok(held.length > 0, "the manifest was asked");
    assert.ok(seen.page && seen.signIn, "the window opened and works");
    assert.ok(!seen.dialog, "no dialog");
  } finally {
    for (const s of held) s.destroy();
    silent.close();
  }
});
