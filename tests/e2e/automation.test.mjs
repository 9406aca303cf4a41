// Desktop automation end to end: the real desktop program under Xvfb, with the desktop's
// accessibility bus, against the reference backend, and the Qt test window beside it. The user
// asks "pulsa el boton Aceptar en Prueba": a card names the session's purpose, the banner shows
// it once accepted, the numbered marks find the button, the click presses it and the summary
// says so; the banner's button stops a session that stays open.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { getJson, postJson } from "./cdp.mjs";
import { Children, collectLines, until, waitLine } from "./children.mjs";
import { screenshot as shot, startAgent, startXvfb, windowPage } from "./desktop.mjs";
import { answerCard, openCard } from "./scene.mjs";

const appDir = process.env.APP_DIR;
const probeExe = process.env.UI_PROBE;
if (!appDir || !probeExe) throw new Error("APP_DIR and UI_PROBE must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const EMAIL = "automatiza@example.com";
const PASSWORD = "clave-pantalla";
const children = new Children(artefacts);
let home, backend, display, busEnv, cdp, probeLines = [];

const probeSaw = (pred, what, ms = 30000) =>
  until(() => { const l = probeLines.filter(pred); return l.length ? l : null; }, what, ms);

function dbusSend(args) {
  return execFileSync("dbus-send", ["--session", "--print-reply", ...args], { env: busEnv, encoding: "utf8", timeout: 10000 });
}

const bubbles = `[...document.querySelectorAll('.bubble.assistant')].map(b => b.textContent.trim())`;

async function sendMessage(text) {
  await cdp.eval(`document.getElementById('message').focus()`);
  await cdp.type(text);
  await cdp.key("Enter", "Enter", 13);
}

const idle = () => cdp.until(`!document.getElementById('busy').classList.contains('active')`, "the turn to end", 90000);
const banner = () => cdp.eval(`(() => { const b = document.getElementById('gui-banner');
  return { shown: !b.hidden, text: document.getElementById('gui-banner-text').textContent,
           stopped: document.getElementById('btn-gui-stop').disabled }; })()`);

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-e2e-automation-"));
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`, "--control"],
    process.env, "automation-devserver");
  [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
  display = await startXvfb(children, "automation-xvfb");

  // The desktop's session bus and AT-SPI2's bus launcher, as a desktop session has them.
  const dbus = children.start("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
    { ...process.env, DISPLAY: display }, "automation-dbus");
  const [, address] = await waitLine(dbus, /^(unix:\S+)/m, "the session bus address");
  busEnv = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: home };
  children.start("/usr/libexec/at-spi-bus-launcher", ["--launch-immediately"], busEnv, "automation-atspi");
  await until(() => { try { dbusSend(["--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"]); return true; } catch { return false; } },
    "the accessibility bus");

  const { agent, devtools } = await startAgent(children, {
    appDir, display, home, backend, name: "automation-radaduv", env: { DBUS_SESSION_BUS_ADDRESS: address },
  });
  cdp = await windowPage(agent, devtools);
  await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
  await cdp.eval(`document.getElementById('login-email').value = ${JSON.stringify(EMAIL)};
                  document.getElementById('login-password').value = ${JSON.stringify(PASSWORD)};
                  document.getElementById('login-submit').click()`);
  await cdp.until(`${bubbles}.some(t => t.includes('Soy tu asistente'))`, "the greeting");
  await idle();

  // Applications expose their tree when accessibility was on at their start, as on a desktop
  // with a screen reader; the test window goes right of the agent's.
  dbusSend(["--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
            "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true"]);
  const probe = children.start(probeExe, ["--geometry", "560x420+680+80"], busEnv, "automation-probe");
  collectLines(probe, probeLines);
  await probeSaw((l) => l.startsWith("ready "), "the test window");
});

after(async () => {
  cdp?.close();
  await children.stopAll();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("pulsa el boton Aceptar en Prueba: card, banner, the marked button pressed, summary", async () => {
  await sendMessage("pulsa el boton Aceptar en Prueba");
  const card = await openCard(cdp, "gui_session_start");
  assert.match(card.text, /Pulsar el boton Aceptar en Prueba/);
  await shot(cdp, display, artefacts, "automation-card");
  await answerCard(cdp, card.id, "Aceptar");

  await cdp.until(`!document.getElementById('gui-banner').hidden`, "the automation banner");
  assert.match((await banner()).text, /^Automatizacion activa: Pulsar el boton Aceptar en Prueba · \d+\/10 acciones$/);
  await probeSaw((l) => l === "clicked Aceptar", "the button to be pressed");
  await idle();
  const said = (await cdp.eval(bubbles)).at(-1);
  assert.match(said, /He pulsado "Aceptar"/);
  assert.match(said, /He cerrado la sesion de automatizacion/);
  await cdp.until(`document.getElementById('gui-banner').hidden`, "the banner to go with the session");
  assert.ok(!probeLines.includes("clicked Cancelar"), "only the named button was pressed");

  // The marked screen the model saw: a PNG of the whole screen, kept for a look.
  const posted = (await getJson(`${backend}/control/posted`)).body.tool_results;
  const index = posted.findIndex((p) => p.result && p.result._image && Array.isArray(p.result.elements));
  assert.ok(index >= 0, "the marks were posted");
  const marks = posted[index].result;
  assert.ok(marks.elements.some((e) => e.name === "Aceptar" && e.role === "Button"), JSON.stringify(marks.elements));
  const png = execFileSync("curl", ["-sf", `${backend}/control/image?index=${index}`], { timeout: 10000 });
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  fs.writeFileSync(path.join(artefacts, "automation-marks.png"), png);
});

test("the banner's button stops a session that stays open", async () => {
  // A turn that opens a session and leaves it open, then one that acts in it.
  await postJson(`${backend}/control/script`, { events: [
    { type: "tool_call", tool_call_id: "s1", tool_name: "gui_session_start", args: { purpose: "Revisar la pantalla", max_steps: 4 }, requires_confirm: false },
    { type: "message", content: "Sesion abierta." }, { type: "done" }] });
  await sendMessage("abre una sesion");
  await cdp.until(`!document.getElementById('gui-banner').hidden`, "the banner of the open session");
  await idle();
  assert.equal((await banner()).text, "Automatizacion activa: Revisar la pantalla · 0/4 acciones");
  await shot(cdp, display, artefacts, "automation-banner");
  await cdp.eval(`document.getElementById('btn-gui-stop').click()`);
  await cdp.until(`document.getElementById('btn-gui-stop').disabled`, "the banner to show the stop");

  await postJson(`${backend}/control/script`, { events: [
    { type: "tool_call", tool_call_id: "s2", tool_name: "gui_screenshot", args: {}, requires_confirm: false },
    { type: "tool_call", tool_call_id: "s3", tool_name: "gui_session_end", args: { summary: "fin" }, requires_confirm: false },
    { type: "message", content: "Listo." }, { type: "done" }] });
  await sendMessage("haz algo");
  await idle();
  const posted = (await getJson(`${backend}/control/posted`)).body.tool_results;
  const shotResult = posted.find((p) => p.tool_call_id === "s2");
  assert.deepEqual(shotResult.result, { success: false, error: "Sesion detenida por el usuario." });
  await cdp.until(`document.getElementById('gui-banner').hidden`, "the banner to go at the end");
});
