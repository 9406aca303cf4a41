// The operator console in headless Chromium against the real radaduv-devserver, with an agent
// scripted here: a fetch reader of the presence stream that answers tool calls and
// connection requests the way each step wants.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { freePort, waitLine } from "../e2e/children.mjs";

const appDir = process.env.APP_DIR;
const webSrc = process.env.WEB_SRC;
if (!appDir || !webSrc) throw new Error("APP_DIR and WEB_SRC must be set");
const require = createRequire(path.join(webSrc, "package.json"));
const { chromium } = require("playwright-core");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "console-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const EMAIL = "operadora@example.com";
const PASSWORD = "clave-buena";
const MACHINE = "m-consola";
const HOSTNAME = "equipo-de-ana";
// A result an attacker controls: shown as text, it must never become markup.
const HOSTILE = '<img id="inyectado" src="x"><b>negrita</b>';

let server, base, browser, page;
const pageErrors = [];

async function http(pathname, { method = "GET", token, body } = {}) {
  const headers = {};
  if (token) headers.Authorization = "Bearer " + token;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(base + pathname, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { json = null; }
  return { status: res.status, json, headers: res.headers };
}

// The scripted agent: listens like the desktop agent, records every event, answers tool
// calls with the test's result and connection requests with `approvalMode`.
class Agent {
  constructor(token) {
    this.token = token;
    this.events = [];
    this.approvalMode = "accept";
    this.result = { content: HOSTILE };
  }
  async connect() {
    this.ctl = new AbortController();
    const res = await fetch(`${base}/v1/agents/listen?machine_id=${MACHINE}`, {
      headers: { Authorization: "Bearer " + this.token }, signal: this.ctl.signal,
    });
    assert.equal(res.status, 200);
    this.reading = this.read(res.body.getReader()).catch(() => {});
  }
  async read(reader) {
    const decoder = new TextDecoder();
    let buf = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += decoder.decode(value, { stream: true });
      let end;
      while ((end = buf.indexOf("\n\n")) >= 0) {
        const block = buf.slice(0, end);
        buf = buf.slice(end + 2);
        const data = block.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5).trim()).join("");
        if (!data) continue;
        const ev = JSON.parse(data);
        if (ev.type === "ping") continue;
        this.events.push(ev);
        this.answer(ev);
      }
    }
  }
  async answer(ev) {
    if (ev.type === "tool_call") {
      await http("/v1/agents/result", { method: "POST", token: this.token,
        body: { command_id: ev.command_id, success: true, result: this.result } });
    } else if (ev.type === "approval_request" && this.approvalMode !== "ignore") {
      await http("/v1/agents/approval", { method: "POST", token: this.token,
        body: { session_id: ev.session_id, approved: this.approvalMode === "accept" } });
    }
  }
  disconnect() { this.ctl.abort(); }
  async waitEvent(type, from = 0) {
    for (let i = 0; i < 200; i++) {
      const found = this.events.slice(from).find((e) => e.type === type);
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`the agent never got ${type}`);
  }
}

async function shot(name) {
  const file = path.join(artefacts, name + ".png");
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

before(async () => {
  const port = await freePort();
  server = spawn(path.join(appDir, "radaduv-devserver"),
    ["--port", String(port), "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`,
     "--ping-interval", "0.3", "--approval-wait", "3"],
    { stdio: ["ignore", "pipe", "inherit"] });
  const [, url] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
  base = url;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    headless: true,
  });
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 }, locale: "es-ES" });
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // Refused requests are logged as failed loads; what matters is script errors and the policy.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) pageErrors.push(m.text());
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill("SIGTERM");
});

test("the console end to end: sign-in, machines live, tools, connection requests", async () => {
  // The machine is registered but its agent is not listening yet.
  const login = await http("/v1/auth/agent_login", { method: "POST", body: { email: EMAIL, password: PASSWORD } });
  const agent = new Agent(login.json.access_token);
  assert.equal((await http("/v1/machines/register", { method: "POST", token: agent.token,
    body: { machine_id: MACHINE, hostname: HOSTNAME, os: "Linux 6.1" } })).status, 200);

  const res = await page.goto(base + "/remote");
  const headers = res.headers();
  assert.match(headers["content-security-policy"], /script-src 'self';/);
  assert.match(headers["content-security-policy"], /default-src 'none'/);
  assert.equal(headers["referrer-policy"], "no-referrer");

  // Wrong password, then the right one.
  await page.fill("#email", EMAIL);
  await page.fill("#password", "otra");
  await page.click("#login-button");
  await page.locator("#login-error", { hasText: "Correo o contraseña incorrectos" }).waitFor();
  assert.equal(await page.isVisible("#app"), false);  // nothing of the console before sign-in
  await shot("console-sign-in-refused");
  await page.fill("#password", PASSWORD);
  await page.click("#login-button");
  const entry = page.locator(`#machines button[data-machine="${MACHINE}"]`);
  await entry.locator(".state", { hasText: "desconectado" }).waitFor();

  // Online and offline follow the agent's listener.
  await agent.connect();
  await entry.locator(".state", { hasText: /^conectado$/ }).waitFor();
  await entry.click();
  await page.locator("#machine-name", { hasText: HOSTNAME }).waitFor();

  // Search the catalogue; the confirmation box follows the tool's own flag.
  await page.fill("#tool-search", "borrar");
  const names = await page.$$eval("#tool option", (os) => os.map((o) => o.value));
  assert.ok(names.includes("delete_path"), names.join());
  assert.ok(!names.includes("list_directory"), names.join());
  await page.selectOption("#tool", "delete_path");
  assert.equal(await page.isChecked("#confirm"), true);
  await page.fill("#tool-search", "read_file");
  await page.selectOption("#tool", "read_file");
  assert.equal(await page.isChecked("#confirm"), false);

  // Arguments that are not a JSON object never leave the page.
  for (const bad of ["[1, 2]", "{\"path\": ", "\"texto\"", "null"]) {
    await page.fill("#args", bad);
    await page.click("#run");
    assert.equal(await page.textContent("#run-error"), "Los argumentos deben ser un objeto JSON", bad);
  }
  assert.equal(agent.events.filter((e) => e.type === "tool_call").length, 0);

  await page.fill("#args", '{"path": "/etc/hostname"}');
  await page.click("#run");
  const call = await agent.waitEvent("tool_call");
  assert.equal(call.tool_name, "read_file");
  assert.deepEqual(call.args, { path: "/etc/hostname" });
  assert.equal(call.requires_confirm, false);
  const done = page.locator(`#commands li[data-command="${call.command_id}"]`);
  await done.locator(".command-state", { hasText: "completado" }).waitFor();
  const shown = await done.locator("pre.result").textContent();
  assert.ok(shown.includes("<b>negrita</b>") && shown.includes("<img id="), shown);
  assert.equal(await page.locator("#inyectado").count(), 0);
  assert.equal(await page.locator("#commands b").count(), 0);
  await shot("console-result-as-text");

  // A result's PNG is a picture, not pages of Base64; another kind of image is not shown.
  const PNG_1PX = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  for (const [mime, picture] of [["image/png", true], ["image/svg+xml", false]]) {
    agent.result = { success: true, _image: PNG_1PX, _mime: mime, element_count: 1 };
    const from = agent.events.length;
    await page.click("#run");
    const pictured = await agent.waitEvent("tool_call", from);
    const item = page.locator(`#commands li[data-command="${pictured.command_id}"]`);
    await item.locator(".command-state", { hasText: "completado" }).waitFor();
    const text = await item.locator("pre.result").textContent();
    assert.ok(!text.includes(PNG_1PX) && text.includes("element_count"), text);
    assert.equal(await item.locator("img.result-image").count(), picture ? 1 : 0, mime);
    if (picture) {
      assert.equal(await item.locator("img.result-image").evaluate((i) => i.decode().then(() => i.naturalWidth)), 1);
    }
  }
  agent.result = { content: HOSTILE };

  // Connection requests: accepted, refused, unanswered.
  let from = agent.events.length;
  agent.approvalMode = "accept";
  await page.click("#connect");
  const request = await agent.waitEvent("approval_request", from);
  assert.equal(request.operator, EMAIL);
  await page.locator("#session-state", { hasText: "aceptada" }).waitFor();
  await agent.waitEvent("stream_start", from);
  await shot("console-session-accepted");
  from = agent.events.length;
  await page.click("#end");
  await agent.waitEvent("stream_stop", from);
  await page.locator("#session-state", { hasText: "finalizada" }).waitFor();

  from = agent.events.length;
  agent.approvalMode = "refuse";
  await page.click("#connect");
  await page.locator("#session-state", { hasText: "rechazada" }).waitFor();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(agent.events.slice(from).filter((e) => e.type === "stream_start").length, 0);

  from = agent.events.length;
  agent.approvalMode = "ignore";
  await page.click("#connect");
  await page.locator("#session-state", { hasText: "esperando respuesta" }).waitFor();
  await page.locator("#session-state", { hasText: "sin respuesta" }).waitFor({ timeout: 10000 });
  await shot("console-session-unanswered");
  // A late acceptance is refused and starts nothing.
  const late = agent.events.slice(from).find((e) => e.type === "approval_request");
  const answer = await http("/v1/agents/approval", { method: "POST", token: agent.token,
    body: { session_id: late.session_id, approved: true } });
  assert.equal(answer.status, 409);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(agent.events.slice(from).filter((e) => e.type === "stream_start").length, 0);

  agent.disconnect();
  await entry.locator(".state", { hasText: "desconectado" }).waitFor();
  await page.locator("#machine-state", { hasText: "desconectado" }).waitFor();
  assert.equal(await page.isDisabled("#run"), true);
  await shot("console-machine-offline");
  assert.deepEqual(pageErrors, []);
});

test("the agent's console window: the token leaves the address bar and self is preselected", async () => {
  const login = await http("/v1/auth/agent_login", { method: "POST", body: { email: EMAIL, password: PASSWORD } });
  const dash = await http("/v1/auth/exchange_dashboard", { method: "POST", token: login.json.access_token });
  const token = dash.json.access_token;
  await page.goto(`${base}/remote?token=${encodeURIComponent(token)}&viewer=1&self=${MACHINE}`);
  await page.locator("#machine-name", { hasText: HOSTNAME }).waitFor();
  assert.ok(!page.url().includes("token"), page.url());
  assert.ok(page.url().endsWith(`/remote?viewer=1&self=${MACHINE}`), page.url());
  await shot("console-agent-window");

  // An access token in the address is not a console token: back to the sign-in form.
  await page.goto(`${base}/remote?token=${encodeURIComponent(login.json.access_token)}`);
  await page.locator("#login-error", { hasText: "La sesión no es válida; entra de nuevo" }).waitFor();
  assert.equal(await page.isVisible("#app"), false);
  assert.ok(!page.url().includes("token"), page.url());
  assert.deepEqual(pageErrors, []);
});

test("the live view: frames drawn, monitors, control, pointer and keys, clipboard and files", async () => {
  const login = await http("/v1/auth/agent_login", { method: "POST", body: { email: EMAIL, password: PASSWORD } });
  const agent = new Agent(login.json.access_token);
  await agent.connect();
  await page.goto(base + "/remote");
  await page.fill("#email", EMAIL);
  await page.fill("#password", PASSWORD);
  await page.click("#login-button");
  const entry = page.locator(`#machines button[data-machine="${MACHINE}"]`);
  await entry.locator(".state", { hasText: /^conectado$/ }).waitFor();
  await entry.click();
  agent.approvalMode = "accept";
  let from = agent.events.length;
  await page.click("#connect");
  await agent.waitEvent("stream_start", from);
  await page.locator("#screen-canvas").waitFor({ state: "attached" });

  // The machine's stream, played from a page of the same origin: a monitor list whose
  // `current` names a monitor that does not exist, then a real JPEG frame, red and blue.
  const machinePage = await browser.newPage();
  await machinePage.goto(base + "/health");
  await machinePage.evaluate(async ({ machine, token }) => {
    const ws = new WebSocket(`ws://${location.host}/v1/agents/stream?machine_id=${machine}&token=${token}`);
    await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = fail; });
    window.machineWs = ws;
    ws.send(JSON.stringify({ type: "monitors", current: 3, monitors: [
      { index: 1, left: 0, top: 0, width: 1920, height: 1080 },
      { index: 2, left: 1920, top: 0, width: 1280, height: 1024 }] }));
    const c = new OffscreenCanvas(640, 360);
    const g = c.getContext("2d");
    g.fillStyle = "#d02020"; g.fillRect(0, 0, 320, 360);
    g.fillStyle = "#2040d0"; g.fillRect(320, 0, 320, 360);
    g.fillStyle = "#ffffff"; g.fillRect(300, 160, 40, 40);
    ws.send(await (await c.convertToBlob({ type: "image/jpeg", quality: 0.9 })).arrayBuffer());
  }, { machine: MACHINE, token: agent.token });
  await page.waitForFunction(() => Number(document.getElementById("screen-canvas").dataset.frames) >= 1);
  const pixels = await page.evaluate(() => {
    const c = document.getElementById("screen-canvas");
    const g = c.getContext("2d");
    return { size: [c.width, c.height], left: [...g.getImageData(100, 100, 1, 1).data],
      right: [...g.getImageData(540, 100, 1, 1).data] };
  });
  assert.deepEqual(pixels.size, [640, 360]);
  assert.ok(pixels.left[0] > 180 && pixels.left[2] < 80, String(pixels.left));
  assert.ok(pixels.right[2] > 180 && pixels.right[0] < 80, String(pixels.right));

  // Monitors: the missing `current` is shown as such; picking one tells the machine.
  const options = await page.$$eval("#screen-monitor option", (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options.map((o) => o[0]), ["1", "2", "3"]);
  assert.match(options[2][1], /no existe/);
  assert.equal(await page.inputValue("#screen-monitor"), "3");
  const inputs = (since) => agent.events.slice(since).filter((e) => e.type === "input");
  const waitFor = async (pred) => {
    for (let i = 0; i < 100 && !pred(); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(pred());
  };
  from = agent.events.length;
  await page.selectOption("#screen-monitor", "2");
  assert.deepEqual(await agent.waitEvent("set_monitor", from), { type: "set_monitor", monitor: 2 });

  // Nothing of the pointer or keys leaves the page before control is switched on.
  from = agent.events.length;
  await page.locator("#screen-canvas").scrollIntoViewIfNeeded();
  const box = await page.locator("#screen-canvas").boundingBox();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
  await page.check("#screen-control");
  assert.deepEqual(await agent.waitEvent("control", from), { type: "control", on: true });
  assert.equal(inputs(from).length, 0);

  // A click is one event at its fraction of the drawn image; a right click names its button.
  from = agent.events.length;
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height * 0.1, { button: "right" });
  await waitFor(() => inputs(from).length >= 2);
  const [click, right] = inputs(from);
  assert.equal(click.kind, "click");
  assert.equal(click.button, "left");
  assert.ok(Math.abs(click.nx - 0.25) < 0.01 && Math.abs(click.ny - 0.5) < 0.01, JSON.stringify(click));
  assert.equal(right.kind, "click");
  assert.equal(right.button, "right");
  assert.ok(Math.abs(right.nx - 0.75) < 0.01 && Math.abs(right.ny - 0.1) < 0.01, JSON.stringify(right));

  // A drag: down where it started, moves at most one per 150 ms, up where it ended.
  from = agent.events.length;
  await page.mouse.move(box.x + box.width * 0.1, box.y + box.height * 0.2);
  await page.mouse.down();
  const started = Date.now();
  for (let i = 1; i <= 40; i++) {
    await page.mouse.move(box.x + box.width * (0.1 + i * 0.015), box.y + box.height * 0.2);
    await new Promise((r) => setTimeout(r, 15));
  }
  const took = Date.now() - started;
  await page.mouse.up();
  await waitFor(() => inputs(from).some((e) => e.kind === "up"));
  const drag = inputs(from);
  assert.equal(drag[0].kind, "down");
  assert.ok(Math.abs(drag[0].nx - 0.1) < 0.01, JSON.stringify(drag[0]));
  const up = drag[drag.length - 1];
  assert.equal(up.kind, "up");
  assert.ok(Math.abs(up.nx - 0.7) < 0.01, JSON.stringify(up));
  const moves = drag.filter((e) => e.kind === "move");
  assert.ok(moves.length >= 1 && moves.length <= Math.ceil(took / 150) + 1, `${moves.length} moves in ${took} ms`);
  assert.equal(drag.length, moves.length + 2);
  assert.equal(drag.filter((e) => e.kind === "click").length, 0);

  // Printable keys as text, others as keys, chords with their modifiers.
  from = agent.events.length;
  await page.focus("#screen-canvas");
  await page.keyboard.type("Hola ");
  // A Spanish keyboard's own key: the US layout of the test browser has none, so the event
  // a Spanish layout produces is dispatched as it comes.
  await page.dispatchEvent("#screen-canvas", "keydown", { key: "ñ", code: "Semicolon", bubbles: true });
  await page.dispatchEvent("#screen-canvas", "keydown",
    { key: "@", code: "Digit2", ctrlKey: true, altKey: true, modifierAltGraph: true, bubbles: true });
  await page.keyboard.press("Enter");
  await page.keyboard.press("Control+c");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("F5");
  await page.keyboard.press("Control+Alt+Delete");
  await page.click("#screen-cad");
  await waitFor(() => inputs(from).length >= 13);
  const strip = (e) => { const { type, ...rest } = e; return rest; };
  assert.deepEqual(inputs(from).map(strip), [
    ...[..."Hola ñ@"].map((t) => ({ kind: "key", text: t })),
    { kind: "key", key: "enter" },
    { kind: "key", key: "c", mods: ["ctrl"] },
    { kind: "key", key: "tab", mods: ["shift"] },
    { kind: "key", key: "f5" },
    { kind: "key", key: "delete", mods: ["ctrl", "alt"] },
    { kind: "ctrl_alt_del" },
  ]);

  // The clipboard both ways.
  from = agent.events.length;
  await page.fill("#screen-clip-text", "ñ€ desde la consola");
  await page.click("#screen-clip-send");
  assert.equal((await agent.waitEvent("clipboard_set", from)).text, "ñ€ desde la consola");
  await page.click("#screen-clip-get");
  await agent.waitEvent("clipboard_get", from);
  await machinePage.evaluate(() => window.machineWs.send(JSON.stringify({ type: "clipboard", text: "<b>del equipo</b>" })));
  await page.locator("#screen-clip", { hasText: "<b>del equipo</b>" }).waitFor();

  // A file to the machine, and its outcomes.
  from = agent.events.length;
  const bytes = Buffer.from("contenido ñ\n\0fin");
  await page.setInputFiles("#screen-file", { name: "nota ñ.txt", mimeType: "text/plain", buffer: bytes });
  await page.click("#screen-file-send");
  const recv = await agent.waitEvent("recv_file", from);
  assert.equal(recv.name, "nota ñ.txt");
  const fetched = await fetch(`${base}/v1/agents/transfer/${recv.token}?machine_id=${MACHINE}`,
    { headers: { Authorization: "Bearer " + agent.token } });
  assert.deepEqual(Buffer.from(await fetched.arrayBuffer()), bytes);
  await machinePage.evaluate(() => {
    window.machineWs.send(JSON.stringify({ type: "file_done", name: "nota ñ.txt", dir: "/home/ana/Downloads/ZodezER_idirovoza" }));
    window.machineWs.send(JSON.stringify({ type: "file_error", message: "no existe el archivo: /nada" }));
  });
  await page.locator("#screen-files li", { hasText: "/home/ana/Downloads/ZodezER_idirovoza/nota ñ.txt" }).waitFor();
  await page.locator("#screen-files li.error", { hasText: "no existe el archivo: /nada" }).waitFor();

  // A file from the machine, offered as a download link.
  from = agent.events.length;
  await page.fill("#screen-fetch-path", "/var/log/registro.log");
  await page.click("#screen-fetch");
  const ask = await agent.waitEvent("send_file", from);
  assert.equal(ask.path, "/var/log/registro.log");
  const form = new FormData();
  form.append("file", new Blob([Buffer.from("líneas del registro\n")]), "registro.log");
  const uploadAnswer = await fetch(`${base}/v1/agents/transfer/${ask.token}?machine_id=${MACHINE}`,
    { method: "POST", headers: { Authorization: "Bearer " + agent.token }, body: form });
  assert.equal(uploadAnswer.status, 200);
  const link = page.locator("#screen-files a.download", { hasText: "Descargar registro.log" });
  await link.waitFor();
  assert.equal(await link.getAttribute("download"), "registro.log");
  const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
  assert.equal(download.suggestedFilename(), "registro.log");
  assert.equal(fs.readFileSync(await download.path(), "utf8"), "líneas del registro\n");
  await shot("console-live-screen");

  // Ending the session empties the panel.
  from = agent.events.length;
  await page.click("#end");
  await agent.waitEvent("stream_stop", from);
  await page.locator("#screen", { hasText: "Sin imagen" }).waitFor();
  assert.equal(await page.locator("#screen-canvas").count(), 0);
  await machinePage.close();
  agent.disconnect();
  assert.deepEqual(pageErrors, []);
});
