// The unattended-access switch of the real window under Xvfb against the reference backend:
// signed out only the sign-in hint, a refused token as the user sees it, on (the machine-wide
// file with the device token and no sign-in token) and off (the file gone). A `--headless`
// agent started beforehand on the same machine waits, goes online with the device token once
// the switch is on, and goes offline once it is off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { postJson } from "./cdp.mjs";
import { Children, until, waitLine } from "./children.mjs";
import { screenshot as shot, startAgent, startXvfb, windowPage } from "./desktop.mjs";

const appDir = process.env.APP_DIR;
if (!appDir) throw new Error("APP_DIR must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const EMAIL = "desatendido@example.com";
const PASSWORD = "clave-de-prueba";

const children = new Children(artefacts);
let home, backend, cdp, agent, display, machineFile, userFile, headless;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-e2e-"));
  machineFile = path.join(home, "programdata", "RadadUV", "agent.json");
  userFile = path.join(home, "local", "RadadUV", "agent.json");
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`, "--control"],
    process.env, "unattended-devserver");
  [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
  display = await startXvfb(children, "unattended-xvfb");
  let devtools;
  ({ agent, devtools } = await startAgent(children, { appDir, display, home, backend, name: "unattended-radaduv" }));
  cdp = await windowPage(agent, devtools);
  headless = children.start(path.join(appDir, "radaduv"), ["--headless"],
    { PATH: process.env.PATH, HOME: home, LOCALAPPDATA: path.join(home, "local"),
      ProgramData: path.join(home, "programdata"), RADADUV_BACKEND: backend },
    "unattended-headless");
});

const serviceLog = () => {
  try {
    return fs.readFileSync(path.join(home, "programdata", "RadadUV", "service.log"), "utf8");
  } catch {
    return "";
  }
};
/// The kinds of the machine's live presence listeners ("user", "device").
async function listenerKinds(machine) {
  const r = await fetch(`${backend}/control/presence/listeners`);
  return ((await r.json())[machine] || []).map((l) => l.kind).sort();
}

after(async () => {
  cdp?.close();
  await children.stopAll();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const screenshot = (name) => shot(cdp, display, artefacts, name);
const notices = (cls) => cdp.eval(`[...document.querySelectorAll('.notice.${cls}')].map(n => n.textContent)`);
const switchState = () =>
  cdp.eval(`(() => { const s = document.getElementById('sw-unattended');
                     return [s.getAttribute('aria-checked'), s.getAttribute('aria-busy')]; })()`);

/// Clicks the switch as the user does (the options panel open) and waits for `text` among the
/// notices of class `cls`.
async function toggleAndWait(cls, text) {
  await cdp.eval(`(() => { if (document.getElementById('options').hidden) document.getElementById('btn-options').click();
                           document.getElementById('sw-unattended').click(); })()`);
  await cdp.until(`[...document.querySelectorAll('.notice.${cls}')].some(n => n.textContent.includes(${JSON.stringify(text)}))`,
    `the notice "${text}"`, 40000);
}

test("signed out: only the sign-in hint, the switch neither dimmed nor on", async () => {
  await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
  await toggleAndWait("error", "Inicia sesión antes de activar el modo desatendido.");
  assert.deepEqual(await switchState(), ["false", null]);
  assert.deepEqual(await notices("remote"), [], "no request was started");
  assert.equal(fs.existsSync(machineFile), false);
  await screenshot("unattended-signed-out");
});

test("a refused token shows its status and the first 200 characters of the body", async () => {
  await cdp.eval(`document.getElementById('login-email').value = ${JSON.stringify(EMAIL)};
                  document.getElementById('login-password').value = ${JSON.stringify(PASSWORD)};
                  document.getElementById('login-submit').click()`);
  await cdp.until(`document.getElementById('login').hidden`, "the sign-in form to go");
  await cdp.until(`[...document.querySelectorAll('.bubble.assistant')].length > 0`, "the greeting", 60000);
  const body = { detail: "Equipo no autorizado para el acceso desatendido. ".repeat(8) };
  const r = await postJson(`${backend}/control/fail`,
    { method: "POST", path: "/v1/agents/unattended_token", status: 403, body });
  assert.equal(r.status, 200);
  const shown = "Token desatendido rechazado (403): " + JSON.stringify(body).slice(0, 200);
  await toggleAndWait("error", "Token desatendido rechazado");
  const errors = await notices("error");
  assert.equal(errors[errors.length - 1], shown);
  assert.ok((await notices("remote")).some((n) => n.includes("Activando acceso desatendido…")));
  assert.deepEqual(await switchState(), ["false", null]);
  assert.equal(fs.existsSync(machineFile), false);
  await screenshot("unattended-refused");
});

test("on: the machine-wide file holds the device token only; off: the file is gone", async () => {
  await toggleAndWait("remote", "Acceso desatendido activado. (servicio solo en Windows)");
  await cdp.until(`document.getElementById('sw-unattended').getAttribute('aria-checked') === 'true'`, "the switch on");
  assert.deepEqual(await switchState(), ["true", null]);
  assert.equal(fs.statSync(machineFile).mode & 0o777, 0o600);
  const machine = JSON.parse(fs.readFileSync(machineFile, "utf8"));
  assert.equal(machine.jwt_token, null);
  assert.equal(machine.unattended_enabled, true);
  assert.equal(machine.user_email, EMAIL);
  assert.equal(typeof machine.device_token, "string");
  assert.ok(machine.device_token.length > 0);
  const user = JSON.parse(fs.readFileSync(userFile, "utf8"));
  assert.equal(user.machine_id, machine.machine_id, "the service presents the window's machine id");
  assert.equal(user.unattended_enabled, true);
  assert.equal(user.device_token, null, "the device token lives only in the machine-wide file");
  await screenshot("unattended-on");

  // The waiting headless agent reads the file within its 30 s and goes online beside the window.
  assert.match(serviceLog(), /no device_token yet \(unattended not provisioned\); waiting/);
  await until(() => serviceLog().includes("presence + metrics started; machine online (unattended)"),
    "the headless agent online", 45000, 500);
  await until(async () => (await listenerKinds(machine.machine_id)).includes("device"), "its device listener", 15000);

  await toggleAndWait("remote", "Acceso desatendido desactivado. (servicio solo en Windows)");
  await cdp.until(`document.getElementById('sw-unattended').getAttribute('aria-checked') === 'false'`, "the switch off");
  assert.equal(fs.existsSync(machineFile), false);
  assert.equal(JSON.parse(fs.readFileSync(userFile, "utf8")).unattended_enabled, false);
  // The running headless agent notices the file is gone at its next re-read and goes offline.
  await until(async () => !(await listenerKinds(machine.machine_id)).includes("device"),
    "the headless agent offline", 45000, 500);
  assert.equal(headless.exitCode, null, "it waits for provisioning again, it does not exit");

  // The device token reached no log and no stream of the program.
  const logs = [path.join(home, "local", "RadadUV", "agent.log"), path.join(artefacts, "unattended-radaduv.log"),
    path.join(home, "programdata", "RadadUV", "service.log"), path.join(artefacts, "unattended-headless.log")];
  for (const f of logs.filter((f) => fs.existsSync(f)))
    assert.equal(fs.readFileSync(f, "utf8").includes(machine.device_token), false, f);
});
