// An operator reaches the real desktop program under Xvfb through the real reference backend:
// a tool that needs no confirmation runs and its result reaches the backend; one that does
// shows a "(remoto)" card in the window, which runs it when accepted and runs nothing when
// declined; a connection request accepted starts a screen session that unmaps the window, a
// card arriving meanwhile maps it until it is answered, and the session's end maps it again.
// The operator's side is the backend's control API (it pushes the presence events a console
// would send).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Cdp, getJson, postJson } from "./cdp.mjs";
import { freePort, waitLine } from "./children.mjs";

const appDir = process.env.APP_DIR;
const version = process.env.AGENT_VERSION;
if (!appDir || !version) throw new Error("APP_DIR and AGENT_VERSION must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const EMAIL = "operaria@example.com";
const PASSWORD = "clave-remota";
const children = [];
let home, work, backend, cdp, display, machine;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function start(cmd, args, env, name) {
  const log = fs.openSync(path.join(artefacts, name + ".log"), "w");
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", log] });
  children.push(child);
  return child;
}

async function posted(kind) {
  const r = await getJson(`${backend}/control/posted`);
  assert.equal(r.status, 200);
  return r.body[kind] || [];
}

/// Pushes one presence event to the agent's listener.
async function operator(event) {
  const r = await postJson(`${backend}/control/presence`, { machine_id: machine, event });
  assert.equal(r.status, 200, r.body);
  assert.equal(JSON.parse(r.body).delivered, true, "the agent is not listening");
}

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

/// The main window's map state as the X server reports it ("IsViewable", "IsUnMapped").
function mapState() {
  const out = execFileSync("xwininfo", ["-display", display, "-name", `RadadUV v${version}`], { encoding: "utf8", timeout: 10000 });
  return out.match(/Map State:\s*(\S+)/)[1];
}

/// The page's picture (not of a hidden window: it draws no frame to capture) and the screen's.
async function screenshot(name, { page = true } = {}) {
  if (page) {
    const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(path.join(artefacts, `${name}.png`), Buffer.from(data, "base64"));
  }
  try {
    execFileSync("import", ["-display", display, "-window", "root", path.join(artefacts, `${name}-screen.png`)], { timeout: 20000 });
  } catch (e) {
    /* the page's own picture is the one that matters */
  }
}

const openCard = (tool) =>
  cdp.until(
    `(() => { const c = [...document.querySelectorAll('.confirm:not(.answered):not(.expired)')]
        .find(c => c.querySelector('.tool code')?.textContent === ${JSON.stringify(tool)}
                   || (${JSON.stringify(tool)} === '' && c.classList.contains('request')));
      return c ? { id: c.dataset.id, text: c.innerText } : null; })()`,
    `a card for ${tool || "the connection request"}`);

const answerCard = (id, button) =>
  cdp.eval(`[...document.querySelector('.confirm[data-id=${JSON.stringify(id)}]').querySelectorAll('button')]
     .find(b => b.textContent === ${JSON.stringify(button)}).click()`);

const notices = () => cdp.eval(`[...document.querySelectorAll('.notice.remote')].map(n => n.textContent)`);

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-e2e-remote-"));
  work = path.join(home, "trabajo");
  fs.mkdirSync(work);
  fs.writeFileSync(path.join(work, "informe-ñ.txt"), "hola");

  const server = start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`, "--control", "--ping-interval", "2"],
    process.env, "remote-devserver");
  [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");

  for (let n = 90 + Math.floor(Math.random() * 400); ; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    display = `:${n}`;
    break;
  }
  const xvfb = start("Xvfb", [display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], process.env, "remote-xvfb");
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await sleep(100);
  assert.equal(xvfb.exitCode, null, "Xvfb did not start");

  const devtools = await freePort();
  const agent = start(path.join(appDir, "radaduv"), [], {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    LOCALAPPDATA: path.join(home, "local"),
    ProgramData: path.join(home, "programdata"),
    XDG_RUNTIME_DIR: home,
    RADADUV_BACKEND: backend,
    QT_QPA_PLATFORM: "xcb",
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    QTWEBENGINE_CHROMIUM_FLAGS: "--disable-background-networking",
  }, "remote-radaduv");
  agent.stdout.resume();
  const target = await until(async () => {
    assert.equal(agent.exitCode, null, "radaduv ended early");
    try {
      const r = await getJson(`http://127.0.0.1:${devtools}/json/list`);
      return Array.isArray(r.body) && r.body.find((t) => t.type === "page" && /index\.html/.test(t.url));
    } catch (e) {
      return null;
    }
  }, "the window's page on the DevTools port", 60000);
  cdp = await Cdp.connect(target.webSocketDebuggerUrl);

  await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
  await cdp.eval(`document.getElementById('login-email').value = ${JSON.stringify(EMAIL)};
                  document.getElementById('login-password').value = ${JSON.stringify(PASSWORD)};
                  document.getElementById('login-submit').click()`);
  await cdp.until(`[...document.querySelectorAll('.bubble.assistant')].some(b => b.textContent.includes('Soy tu asistente'))`, "the greeting");
  machine = (await posted("handshakes"))[0].machine_id;
  await until(async () => ((await getJson(`${backend}/control/listeners`)).body[machine] || 0) > 0, "the presence listener");
});

after(async () => {
  cdp?.close();
  for (const c of children.reverse()) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
  await sleep(300);
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("a command without confirmation runs at once and its result reaches the backend", async () => {
  await operator({ type: "tool_call", tool_name: "list_directory", args: { path: work }, requires_confirm: false });
  const record = await until(async () => (await posted("agent_results")).find((r) => JSON.stringify(r).includes("informe-ñ.txt")),
    "the listing's result");
  assert.equal(record.success, true);
  assert.equal(record.result.success, true);
  await cdp.until(`[...document.querySelectorAll('.notice.remote')].some(n => n.textContent.includes('list_directory'))`, "the remote notice");
  assert.equal(await cdp.eval(`document.querySelectorAll('.confirm').length`), 0, "no card for an unflagged command");
});

test("a flagged command waits for the card: accepted writes the file, declined writes nothing", async () => {
  const yes = path.join(work, "aceptado.txt");
  const no = path.join(work, "rechazado.txt");
  await operator({ type: "tool_call", tool_name: "write_file", args: { path: yes, content: "escrito" }, requires_confirm: true });
  const card = await openCard("write_file");
  assert.match(card.id, /^remote:\d+$/);
  assert.match(card.text, /\(remoto\) Crear o sobrescribir un fichero/);
  assert.equal(fs.existsSync(yes), false, "nothing runs before the answer");
  await screenshot("remote-card");
  await answerCard(card.id, "Aceptar");
  await until(() => fs.existsSync(yes) && fs.readFileSync(yes, "utf8") === "escrito", "the accepted write");

  const before = (await posted("agent_results")).length;
  await operator({ type: "tool_call", tool_name: "write_file", args: { path: no, content: "nunca" }, requires_confirm: true });
  const second = await openCard("write_file");
  await answerCard(second.id, "Rechazar");
  const declined = await until(async () => (await posted("agent_results")).slice(before).find((r) => r.error === "user_declined"),
    "the declined result");
  assert.equal(declined.success, false);
  await sleep(500);
  assert.equal(fs.existsSync(no), false, "a declined command wrote the file");
});

test("an accepted connection request: the session hides the window, a card shows it until answered, the end maps it again", async () => {
  assert.equal(mapState(), "IsViewable");
  await operator({ type: "approval_request", session_id: "s-e2e", operator: "operaria@example.com" });
  const request = await openCard("");
  assert.equal(request.id, "approval:s-e2e");
  assert.match(request.text, /operaria@example\.com solicita conectarse a este equipo/);
  assert.doesNotMatch(request.text, /Herramienta/);
  await screenshot("connection-request");
  await answerCard(request.id, "Aceptar");
  const approval = await until(async () => (await posted("approvals")).find((a) => a.session_id === "s-e2e"), "the approval");
  assert.equal(approval.approved, true);

  // The backend starts the session once accepted; here the operator's side pushes it.
  await operator({ type: "stream_start" });
  await cdp.until(`[...document.querySelectorAll('.notice.remote')].some(n => n.textContent.includes('Sesión remota iniciada'))`, "the session notice");
  await until(() => mapState() === "IsUnMapped", "the window to be unmapped");
  await screenshot("session-hidden", { page: false });

  await operator({ type: "tool_call", tool_name: "write_file", args: { path: path.join(work, "durante.txt"), content: "x" }, requires_confirm: true });
  const card = await openCard("write_file");
  await until(() => mapState() === "IsViewable", "the card to map the window");
  await answerCard(card.id, "Rechazar");
  await until(() => mapState() === "IsUnMapped", "the window to go again once answered");

  await operator({ type: "stream_stop" });
  await until(() => mapState() === "IsViewable", "the window to be mapped again");
  assert.ok((await notices()).some((n) => n.includes("Sesión remota finalizada")));
  await screenshot("session-ended");
});
