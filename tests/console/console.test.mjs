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
