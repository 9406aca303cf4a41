// The unattended agent as an administrator runs it: `radaduv --headless` without a display,
// a machine-wide identity in a private ProgramData, the device token from the real reference
// backend. It waits for provisioning, goes online with the device token (handshake, listener,
// metrics), answers operators' calls by the machine's automatic mode, refuses connection
// requests, outlives a backend restart, comes online when the backend starts after
// it, stops on SIGTERM with exit code 0, and never writes the device token anywhere.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Children, freePort, sleep, until, waitLine } from "./children.mjs";

const appDir = process.env.APP_DIR;
if (!appDir) throw new Error("APP_DIR must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const EMAIL = "admin@example.com";
const PASSWORD = "clave-desatendida";
const children = new Children(artefacts);
let home, programData, port, backend, db, server;
const machine = "e2e-headless-" + crypto.randomBytes(6).toString("hex");
const tokens = [];

async function startBackend(tag) {
  server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", String(port), "--db", db, "--user", `${EMAIL}:${PASSWORD}`,
     "--ping-interval", "2", "--control"],
    process.env, `headless-devserver-${tag}`);
  await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
}

async function stopBackend() {
  const gone = new Promise((r) => server.once("exit", r));
  server.kill("SIGTERM");
  await gone;
}

async function call(method, route, body, token) {
  const headers = { "content-type": "application/json" };
  if (token) headers.authorization = `Bearer ${token}`;
  const r = await fetch(backend + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: r.status, json, text };
}

const control = async (method, route, body) => (await call(method, route, body ?? (method === "GET" ? undefined : {}))).json;

async function deviceToken() {
  const login = await call("POST", "/v1/auth/agent_login", { email: EMAIL, password: PASSWORD });
  assert.equal(login.status, 200, login.text);
  // The window registers the machine before its switch asks for a device token, and the
  // backend gives device tokens only for machines of the account.
  const reg = await call("POST", "/v1/machines/register", { machine_id: machine, hostname: "e2e" }, login.json.access_token);
  assert.equal(reg.status, 200, reg.text);
  const t = await call("POST", "/v1/agents/unattended_token", { machine_id: machine }, login.json.access_token);
  assert.equal(t.status, 200, t.text);
  assert.ok(t.json.access_token);
  tokens.push(t.json.access_token, login.json.access_token);
  return t.json.access_token;
}

function writeMachineIdentity(token, autoMode) {
  const dir = path.join(programData, "RadadUV");
  fs.mkdirSync(dir, { recursive: true });
  const identity = {
    machine_id: machine, jwt_token: null, user_email: EMAIL, auto_mode: autoMode,
    unattended_enabled: true, device_token: token, unattended_code: null, unattended_gui: false,
  };
  fs.writeFileSync(path.join(dir, "agent.json"), JSON.stringify(identity, null, 2), { mode: 0o600 });
}

const serviceLog = () => {
  try {
    return fs.readFileSync(path.join(programData, "RadadUV", "service.log"), "utf8");
  } catch {
    return "";
  }
};
const count = (text, needle) => text.split(needle).length - 1;

function startHeadless(tag) {
  const env = {
    PATH: process.env.PATH, HOME: home, ProgramData: programData, RADADUV_BACKEND: backend,
    LANG: "C.UTF-8",
  };
  const agent = children.start(path.join(appDir, "radaduv"), ["--headless"], env, `headless-agent-${tag}`);
  agent.output = "";
  agent.stdout.setEncoding("utf8");
  agent.stdout.on("data", (d) => (agent.output += d));
  return agent;
}

async function stopHeadless(agent) {
  const exited = new Promise((r) => agent.once("exit", (code, signal) => r({ code, signal })));
  agent.kill("SIGTERM");
  const t0 = Date.now();
  const result = await exited;
  return { ...result, ms: Date.now() - t0 };
}

const online = "presence + metrics started; machine online (unattended)";
const listening = async () => {
  const l = await control("GET", "/control/listeners").catch(() => null);
  const v = l?.[machine];
  return Array.isArray(v) ? v.length > 0 : Boolean(v);
};

async function dispatch(id, tool, args, requiresConfirm) {
  const ev = { type: "tool_call", command_id: id, tool_name: tool, args, requires_confirm: requiresConfirm };
  const r = await control("POST", "/control/presence", { machine_id: machine, event: ev });
  assert.equal(r.delivered, true, `${id} delivered`);
  return until(async () => (await control("GET", "/control/posted")).agent_results.find((x) => x.command_id === id),
    `the result of ${id}`);
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-e2e-headless-"));
  programData = path.join(home, "ProgramData");
  fs.mkdirSync(programData);
  db = path.join(home, "backend.sqlite");
  port = await freePort();
  backend = `http://127.0.0.1:${port}`;
  await startBackend("first");
});

after(async () => {
  await children.stopAll();
  for (const f of fs.readdirSync(artefacts)) {
    if (!f.startsWith("headless-")) continue;
    const text = fs.readFileSync(path.join(artefacts, f), "utf8");
    for (const t of tokens) assert.ok(!text.includes(t), `no token in ${f}`);
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("waits for provisioning, then goes online with the device token and answers by auto mode", async () => {
  const agent = startHeadless("declining");
  await until(() => serviceLog().includes("no device_token yet (unattended not provisioned); waiting"),
    "the waiting line", 15000);
  assert.match(serviceLog(), /HeadlessAgent starting \(v[^,]+, backend=http:\/\/127\.0\.0\.1:\d+\)/);
  const token = await deviceToken();
  writeMachineIdentity(token, false);
  await until(() => serviceLog().includes(online), "online within the 30 s re-read", 45000);
  assert.ok(await until(listening, "the device token's listener"));
  const posted = await control("GET", "/control/posted");
  assert.ok(posted.handshakes.some((h) => h.machine_id === machine), "the agent's handshake");
  await until(async () => (await control("GET", "/control/posted")).metrics.some((m) => m.machine_id === machine),
    "metrics within about 10 s", 20000);

  const dir = fs.mkdtempSync(path.join(home, "lista-"));
  fs.writeFileSync(path.join(dir, "equipo-ñ.txt"), "x");
  const plain = await dispatch("h1", "list_directory", { path: dir }, false);
  assert.equal(plain.success, true, JSON.stringify(plain));
  assert.match(JSON.stringify(plain), /equipo-ñ\.txt/);

  const flagged = await dispatch("h2", "write_file", { path: path.join(dir, "no.txt"), content: "x" }, true);
  assert.equal(flagged.success, false, JSON.stringify(flagged));
  assert.match(JSON.stringify(flagged), /user_declined/);
  assert.equal(fs.existsSync(path.join(dir, "no.txt")), false);
  assert.match(serviceLog(), /unattended confirm tool=write_file auto_mode=False -> False/);

  const r = await control("POST", "/control/presence",
    { machine_id: machine, event: { type: "approval_request", session_id: "s-e2e", operator: "ana@example.com" } });
  assert.equal(r.delivered, true);
  const approval = await until(async () => (await control("GET", "/control/posted")).approvals.find((a) => a.session_id === "s-e2e"),
    "the answer to the connection request");
  assert.equal(approval.approved, false, JSON.stringify(approval));

  const stopped = await stopHeadless(agent);
  assert.deepEqual({ code: stopped.code, signal: stopped.signal }, { code: 0, signal: null });
  assert.ok(stopped.ms < 5000, `stopped in ${stopped.ms} ms`);
  assert.match(serviceLog(), /HeadlessAgent stopped/);
  assert.match(serviceLog(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO tavro_agent\.headless: /m);
});

test("with auto mode on a flagged call runs; a backend restart is outlived", async () => {
  writeMachineIdentity(await deviceToken(), true);
  const before = count(serviceLog(), online);
  const agent = startHeadless("restart");
  await until(() => count(serviceLog(), online) > before, "online again", 30000);
  const dir = fs.mkdtempSync(path.join(home, "escribe-"));
  const flagged = await dispatch("h3", "write_file", { path: path.join(dir, "si.txt"), content: "escrito" }, true);
  assert.equal(flagged.success, true, JSON.stringify(flagged));
  assert.equal(fs.readFileSync(path.join(dir, "si.txt"), "utf8"), "escrito");

  await stopBackend();
  await sleep(20000);
  assert.equal(agent.exitCode, null, "still running while the backend is away");
  await startBackend("second");
  await until(listening, "the listener back after the restart", 90000, 500);
  const again = await dispatch("h4", "list_directory", { path: dir }, false);
  assert.equal(again.success, true, JSON.stringify(again));
  const stopped = await stopHeadless(agent);
  assert.equal(stopped.code, 0);
});

test("started before the backend, it comes online once the backend is up", async () => {
  await stopBackend();
  const before = count(serviceLog(), online);
  const agent = startHeadless("early");
  await until(() => serviceLog().includes("bootstrap retry:"), "a bootstrap retry", 30000);
  await startBackend("third");
  await until(() => count(serviceLog(), online) > before, "online after the backend started", 60000);
  assert.ok(await until(listening, "the listener"));
  const stopped = await stopHeadless(agent);
  assert.equal(stopped.code, 0);
});
