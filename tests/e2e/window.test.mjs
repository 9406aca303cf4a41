// The real desktop program under Xvfb against the real reference backend, driven through the
// page over Qt WebEngine's DevTools port: sign in, a request with a confirm card accepted and
// one rejected, stopping a turn, history and resume, and quitting.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { getJson } from "./cdp.mjs";
import { Children, sleep, waitLine } from "./children.mjs";
import { screenshot as shot, startAgent, startXvfb, windowPage } from "./desktop.mjs";

const appDir = process.env.APP_DIR;
if (!appDir) throw new Error("APP_DIR must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

// An address with letters outside ASCII: the form must pass it on as typed.
const EMAIL = "ñandú@example.com";
const PASSWORD = "clave-de-prueba";

const children = new Children(artefacts);
let home, backend, cdp, agent, agentExit, display, devtoolsList;

async function control(what) {
  const r = await getJson(`${backend}/control/${what}`);
  assert.equal(r.status, 200, `control ${what}`);
  return r.body;
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-e2e-"));

  // The reference backend with one account and its test controls.
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`, "--control"],
    process.env, "devserver");
  const [, url] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
  backend = url;

  // A private X display.
  display = await startXvfb(children, "xvfb");
  let devtools;
  ({ agent, devtools } = await startAgent(children, { appDir, display, home, backend }));
  agentExit = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));
  devtoolsList = `http://127.0.0.1:${devtools}/json/list`;

  // The page's DevTools target.
  cdp = await windowPage(agent, devtools);
});

after(async () => {
  cdp?.close();
  await children.stopAll();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// The page's picture and the whole X screen: the window as a user sees it.
const screenshot = (name) => shot(cdp, display, artefacts, name);

const bubbles = (role) =>
  `[...document.querySelectorAll('.bubble.${role}')].map(b => b.querySelector('.md, .text').textContent.trim())`;

async function sendMessage(text) {
  await cdp.eval(`document.getElementById('message').focus()`);
  await cdp.type(text);
  await cdp.key("Enter", "Enter", 13);
}

async function cardFor(command) {
  return cdp.until(
    `(() => { const c = [...document.querySelectorAll('.confirm:not(.answered)')]
        .find(c => c.querySelector('pre code')?.textContent === ${JSON.stringify(command)});
      return c ? c.dataset.id : null; })()`,
    `a confirm card for ${command}`);
}

async function answerCard(id, button) {
  await cdp.eval(`[...document.querySelector('.confirm[data-id=${JSON.stringify(id)}]').querySelectorAll('button')]
     .find(b => b.textContent === ${JSON.stringify(button)}).click()`);
}

async function idle() {
  await cdp.until(`!document.getElementById('busy').classList.contains('active')`, "the turn to end", 60000);
}

test("sign in and greeting", async () => {
  await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
  // A wrong password first: the message shows and the form stays.
  await cdp.eval(`document.getElementById('login-email').focus()`);
  await cdp.type(EMAIL);
  await cdp.eval(`document.getElementById('login-password').value = 'mala';
                  document.getElementById('login-submit').click()`);
  await cdp.until(`document.getElementById('login-error').textContent === 'Credenciales invalidas'`, "the sign-in error");
  await cdp.until(`!document.getElementById('login-submit').disabled`, "the form to be usable again");
  await cdp.eval(`document.getElementById('login-password').value = ${JSON.stringify(PASSWORD)};
                  document.getElementById('login-submit').click()`);
  await cdp.until(`document.getElementById('login').hidden`, "the sign-in form to go");
  await cdp.until(`${bubbles("assistant")}.includes('Hola ${EMAIL}. Soy tu asistente. ¿Que necesitas?')`, "the greeting");
  await idle();
  // The window's title and the page's version come from the program.
  assert.equal(await cdp.eval(`document.getElementById('version').textContent`), `v${process.env.AGENT_VERSION}`);
});

test("a request with a confirm card: accepted, the tool runs, its result reaches the backend", async () => {
  await sendMessage("ejecuta el comando echo hola-e2e");
  const id = await cardFor("echo hola-e2e");
  const card = await cdp.eval(`document.querySelector('.confirm[data-id=${JSON.stringify(id)}]').innerText`);
  assert.match(card, /execute_shell_command/);
  await screenshot("confirm-card");
  await answerCard(id, "Aceptar");
  await idle();
  const posted = await control("posted");
  const result = posted.tool_results.find((r) => r.tool_call_id === id);
  assert.ok(result, "the result was posted");
  assert.equal(result.success, true);
  assert.equal(result.approved_by_user, true);
  assert.match(result.result.stdout, /hola-e2e/);
  const said = await cdp.eval(bubbles("assistant"));
  assert.ok(said.length >= 2, "the assistant summarised the result");
  await screenshot("after-turn");
});

test("a rejected card: nothing runs, the backend hears user_declined", async () => {
  await sendMessage("ejecuta el comando echo rechazado-e2e");
  const id = await cardFor("echo rechazado-e2e");
  await answerCard(id, "Rechazar");
  await idle();
  const posted = await control("posted");
  const result = posted.tool_results.find((r) => r.tool_call_id === id);
  assert.deepEqual(result && { success: result.success, error: result.error, approved_by_user: result.approved_by_user },
    { success: false, error: "user_declined", approved_by_user: false });
  const notes = await cdp.eval(`[...document.querySelectorAll('.note.trace')].map(n => n.textContent)`);
  assert.ok(notes.some((n) => n.includes("Accion cancelada por el usuario: execute_shell_command")), JSON.stringify(notes));
});

test("Escape stops a turn waiting on its card", async () => {
  await sendMessage("ejecuta el comando echo detenido-e2e");
  const id = await cardFor("echo detenido-e2e");
  await cdp.key("Escape", "Escape", 27);
  await cdp.until(`${bubbles("assistant")}.includes('⏹ Ejecución detenida.')`, "the stop notice");
  await idle();
  const posted = await control("posted");
  assert.equal(posted.tool_results.find((r) => r.tool_call_id === id), undefined, "a stopped call posts nothing");
  const turns = await control("turns");
  assert.notEqual(turns.at(-1).status, "done");
});

test("leaving a conversation while its card waits stops that turn; the new one works", async () => {
  await sendMessage("ejecuta el comando echo abandonado-e2e");
  const id = await cardFor("echo abandonado-e2e");
  const left = (await control("turns")).at(-1);
  await cdp.eval(`document.getElementById('btn-new').click()`);
  await cdp.until(`document.querySelectorAll('.confirm').length === 0`, "the cards to go");
  await idle();
  let status;
  for (let i = 0; i < 50 && status !== "client_closed"; i++) {
    status = (await control("turns")).find((t) => t.conversation_id === left.conversation_id && t.content === left.content).status;
    if (status !== "client_closed") await sleep(200);
  }
  assert.equal(status, "client_closed", "the backend's stream of the left turn was closed");
  const posted = await control("posted");
  assert.equal(posted.tool_results.find((r) => r.tool_call_id === id), undefined, "nothing ran, nothing was posted");
  assert.deepEqual(await cdp.eval(bubbles("assistant")), [], "no stop notice in the new conversation");
  await screenshot("left-conversation");

  await sendMessage("hola");
  await idle();
  const next = (await control("turns")).at(-1);
  assert.notEqual(next.conversation_id, left.conversation_id);
  assert.equal(next.status, "done");
  assert.equal(await cdp.eval(`document.getElementById('busy-label').textContent`), "Listo");
});

test("history: a new conversation, then the old one resumed from the list", async () => {
  await cdp.eval(`document.getElementById('btn-new').click()`);
  await cdp.until(`document.querySelectorAll('.bubble').length === 0`, "the chat to clear");
  await sendMessage("hola");
  await idle();
  await cdp.eval(`document.getElementById('btn-history').click()`);
  await cdp.until(`document.querySelectorAll('#history-list button.history-item').length >= 2`, "two conversations in the list");
  await screenshot("history");
  const turns = await control("turns");
  const first = turns[0].conversation_id;
  await cdp.eval(`[...document.querySelectorAll('#history-list button.history-item')]
     .find(b => b.querySelector('.meta').textContent.endsWith('#${first}')).click()`);
  await cdp.until(`${bubbles("user")}.includes('ejecuta el comando echo hola-e2e')`, "the first conversation's messages");
  // The next message continues the resumed conversation.
  await sendMessage("gracias");
  await idle();
  const after = await control("turns");
  assert.equal(after.at(-1).conversation_id, first);
  await screenshot("resumed");
});

test("a pasted image becomes a chip and goes with the next message", async () => {
  await cdp.eval(`(() => {
    const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), c => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([png], "", { type: "image/png" }));
    document.getElementById("message").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  })()`);
  const chip = await cdp.until(`(() => { const c = document.querySelector('.chip'); return c && c.innerText; })()`, "the attachment chip");
  assert.match(chip, /imagen\.png[\s\S]*\d+ B/);
  await sendMessage("mira la captura");
  await idle();
  assert.equal(await cdp.eval(`document.querySelectorAll('.chip').length`), 0);
  const turns = await control("turns");
  const last = turns.at(-1);
  assert.equal(last.content, "mira la captura");
  assert.match(JSON.stringify(last.attachments), /imagen\.png/);
});

test("the console button opens the backend's console in a second window", async () => {
  await cdp.eval(`document.getElementById('btn-console').click()`);
  let consoleTarget;
  const end = Date.now() + 30000;
  while (!consoleTarget && Date.now() < end) {
    const r = await getJson(devtoolsList);
    consoleTarget = Array.isArray(r.body) && r.body.find((t) => t.type === "page" && /\/remote\?(token=[^&]+&)?viewer=1&self=/.test(t.url));
    if (!consoleTarget) await sleep(300);
  }
  assert.ok(consoleTarget, "no console window");
  assert.ok(consoleTarget.url.startsWith(backend + "/remote?"), consoleTarget.url);
  await sleep(1500);
  // The console took the token and removed it from its address bar.
  const after = (await getJson(devtoolsList)).body.find((t) => t.id === consoleTarget.id);
  assert.ok(after && !after.url.includes("token="), after && after.url);
  await screenshot("console");
});

test("the actions listing and quitting end the program with 0", async () => {
  await cdp.eval(`document.getElementById('btn-history').click()`);
  await cdp.eval(`document.getElementById('tab-actions').click()`);
  await cdp.until(`!/Cargando/.test(document.getElementById('history-list').textContent)`, "the actions listing");
  await cdp.eval(`document.getElementById('history-close').click()`);
  await cdp.eval(`document.getElementById('btn-quit').click()`).catch(() => {});
  const exit = await Promise.race([agentExit, sleep(20000).then(() => "still running")]);
  assert.deepEqual(exit, { code: 0, signal: null });
});
