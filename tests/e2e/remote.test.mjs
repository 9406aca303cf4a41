// An operator in the backend's console (headless Chromium) reaches the real desktop program
// under Xvfb through the real reference backend: a tool that needs no confirmation runs and
// the console shows its result; one that does shows a "(remoto)" card in the agent's window,
// which runs it when accepted and runs nothing when declined ("user_declined" in the console);
// an accepted connection request ("aceptada") starts a screen session that unmaps the window,
// a card arriving meanwhile maps it until answered, and "Finalizar sesión" maps it again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Children, until } from "./children.mjs";
import { screenshot as shot } from "./desktop.mjs";
import { EMAIL, answerCard as answer, mapState as windowState, openCard as card, startRemoteScene } from "./scene.mjs";

const appDir = process.env.APP_DIR;
const version = process.env.AGENT_VERSION;
const webSrc = process.env.WEB_SRC;
if (!appDir || !version || !webSrc) throw new Error("APP_DIR, AGENT_VERSION and WEB_SRC must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const children = new Children(artefacts);
let home, work, cdp, display, browser, consolePage;

const mapState = () => windowState(display, version);
const screenshot = (name, options) => shot(cdp, display, artefacts, name, options);
const openCard = (tool) => card(cdp, tool);
const answerCard = (id, button) => answer(cdp, id, button);

before(async () => {
  ({ home, cdp, display, browser, consolePage } = await startRemoteScene(children, { appDir, webSrc, tag: "remote" }));
  work = path.join(home, "trabajo");
  fs.mkdirSync(work);
  fs.writeFileSync(path.join(work, "informe-ñ.txt"), "hola");
});

/// Runs a tool from the console; resolves with the command's entry in its list.
async function dispatch(tool, args) {
  await consolePage.fill("#tool-search", tool);
  await consolePage.selectOption("#tool", tool);
  await consolePage.fill("#args", JSON.stringify(args));
  const before = await consolePage.locator("#commands li").count();
  await consolePage.click("#run");
  await until(async () => (await consolePage.locator("#commands li").count()) > before, `the ${tool} command in the console`);
  const id = await consolePage.locator("#commands li").first().getAttribute("data-command");
  return consolePage.locator(`#commands li[data-command="${id}"]`);
}

const consoleShot = (name) => consolePage.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });

after(async () => {
  cdp?.close();
  await browser?.close();
  await children.stopAll();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("a command without confirmation runs at once and the console shows its result", async () => {
  assert.equal(await consolePage.isChecked("#confirm"), false, "list_directory asks nobody");
  const entry = await dispatch("list_directory", { path: work });
  await entry.locator(".command-state", { hasText: "completado" }).waitFor({ timeout: 30000 });
  assert.match(await entry.locator("pre.result").textContent(), /informe-ñ\.txt/);
  await cdp.until(`[...document.querySelectorAll('.notice.remote')].some(n => n.textContent.includes('list_directory'))`, "the remote notice");
  assert.equal(await cdp.eval(`document.querySelectorAll('.confirm').length`), 0, "no card for an unflagged command");
  await consoleShot("remote-console-result");
});

test("a flagged command waits for the card: accepted writes the file, declined writes nothing", async () => {
  const yes = path.join(work, "aceptado.txt");
  const no = path.join(work, "rechazado.txt");
  await consolePage.fill("#tool-search", "write_file");
  await consolePage.selectOption("#tool", "write_file");
  assert.equal(await consolePage.isChecked("#confirm"), true, "the tool's own flag asks the user");
  const accepted = await dispatch("write_file", { path: yes, content: "escrito" });
  const card = await openCard("write_file");
  assert.match(card.id, /^remote:\d+$/);
  assert.match(card.text, /\(remoto\) Crear o sobrescribir un fichero/);
  assert.equal(fs.existsSync(yes), false, "nothing runs before the answer");
  await screenshot("remote-card");
  await answerCard(card.id, "Aceptar");
  await accepted.locator(".command-state", { hasText: "completado" }).waitFor({ timeout: 30000 });
  assert.equal(fs.readFileSync(yes, "utf8"), "escrito");

  const declined = await dispatch("write_file", { path: no, content: "nunca" });
  const second = await openCard("write_file");
  await answerCard(second.id, "Rechazar");
  await declined.locator(".command-state", { hasText: "fallido" }).waitFor({ timeout: 30000 });
  assert.equal((await declined.locator("pre.result").textContent()).trim(), "user_declined");
  assert.equal(fs.existsSync(no), false, "a declined command wrote the file");
  await consoleShot("remote-console-declined");
});

test("an accepted connection request: the session hides the window, a card shows it until answered, Finalizar sesión maps it again", async () => {
  assert.equal(mapState(), "IsViewable");
  await consolePage.click("#connect");
  const request = await openCard("");
  assert.match(request.id, /^approval:/);
  assert.match(request.text, new RegExp(`${EMAIL.replace(".", "\\.")} solicita conectarse a este equipo`));
  assert.doesNotMatch(request.text, /Herramienta/);
  await screenshot("connection-request");
  await answerCard(request.id, "Aceptar");
  await consolePage.locator("#session-state", { hasText: "aceptada" }).waitFor({ timeout: 30000 });
  await cdp.until(`[...document.querySelectorAll('.notice.remote')].some(n => n.textContent.includes('Sesión remota iniciada'))`, "the session notice");
  await until(() => mapState() === "IsUnMapped", "the window to be unmapped");
  await screenshot("session-hidden", { page: false });
  await consoleShot("remote-console-session");

  const during = await dispatch("write_file", { path: path.join(work, "durante.txt"), content: "x" });
  const card = await openCard("write_file");
  await until(() => mapState() === "IsViewable", "the card to map the window");
  await answerCard(card.id, "Rechazar");
  await during.locator(".command-state", { hasText: "fallido" }).waitFor({ timeout: 30000 });
  await until(() => mapState() === "IsUnMapped", "the window to go again once answered");

  await consolePage.click("#end");
  await until(() => mapState() === "IsViewable", "the window to be mapped again");
  await cdp.until(`[...document.querySelectorAll('.notice.remote')].some(n => n.textContent.includes('Sesión remota finalizada'))`, "the end notice");
  await screenshot("session-ended");
  await consoleShot("remote-console-ended");
});
