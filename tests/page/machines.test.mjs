// The backend's console in headless Chromium: /machines opens on the summary of the account's
// machines, online or not, "desatendido" for one reached with its device token, the last
// metrics, and whatever a machine reported shown as text, never as markup.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launch, artefacts } from "./harness.mjs";
import { Children, waitLine } from "../e2e/children.mjs";

const appDir = process.env.APP_DIR;
if (!appDir) throw new Error("APP_DIR must be set");

const EMAIL = "operaria@example.com";
const PASSWORD = "clave-consola";
const HOSTILE = `<img src=x onerror="window.__pwned=1">`;

let children, backend, browser, listener;

async function api(method, p, token, body) {
  const res = await fetch(backend + p, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

before(async () => {
  children = new Children(artefacts);
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`,
     "--ping-interval", "1"],
    process.env, "machines-devserver");
  [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
  const login = await api("POST", "/v1/auth/agent_login", "", { email: EMAIL, password: PASSWORD });
  const user = login.body.access_token;
  await api("POST", "/v1/machines/register", user,
    { machine_id: "m-hostil", hostname: HOSTILE, os: "<b>Linux</b> & co" });
  await api("POST", "/v1/machines/register", user, { machine_id: "m-apagado", hostname: "portatil", os: "Windows" });
  const device = (await api("POST", "/v1/agents/unattended_token", user, { machine_id: "m-hostil" })).body.access_token;
  // The machine online with its device token, as the unattended service holds it.
  listener = new AbortController();
  const res = await fetch(`${backend}/v1/agents/listen?machine_id=m-hostil`,
    { headers: { Authorization: "Bearer " + device }, signal: listener.signal });
  assert.equal(res.status, 200);
  res.body.getReader().read().catch(() => {});
  const posted = await api("POST", "/v1/agents/metrics", device,
    { machine_id: "m-hostil", cpu_pct: 12.5, ram_pct: 48, disk_pct: 71.2, uptime_s: 3 * 3600 + 5 * 60,
      disks: [{ mount: "</td><script>window.__pwned=2</script>", pct: 71.2, free_gb: 3 }] });
  assert.equal(posted.status, 200);
  browser = await launch();
});

after(async () => {
  listener?.abort();
  await browser?.close();
  await children?.stopAll();
});

test("the summary lists every machine with its state and last metrics, as text", async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 700 }, locale: "es-ES" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await page.goto(backend + "/machines");
    await page.fill("#email", EMAIL);
    await page.fill("#password", PASSWORD);
    await page.click("#login-button");
    const rows = page.locator("#overview-rows tr");
    await rows.first().waitFor();
    await page.locator('#overview-rows tr[data-machine="m-hostil"] .state.unattended').waitFor();
    const cells = await page.$$eval("#overview-rows tr", (trs) =>
      trs.map((tr) => [tr.dataset.machine, ...[...tr.cells].map((td) => td.textContent)]));
    const byId = Object.fromEntries(cells.map((c) => [c[0], c.slice(1)]));
    assert.deepEqual(Object.keys(byId).sort(), ["m-apagado", "m-hostil"]);
    const [name, st, os, owner, cpu, ram, disk, up, at] = byId["m-hostil"];
    assert.equal(name, HOSTILE);
    assert.equal(st, "conectadodesatendido");
    assert.equal(os, "<b>Linux</b> & co");
    assert.equal(owner, EMAIL);
    assert.deepEqual([cpu, ram, disk, up], ["12,5 %", "48 %", "71,2 %", "3 h 5 min"]);
    assert.match(at, /\d/);
    const off = byId["m-apagado"];
    assert.equal(off[1], "desconectado");
    assert.deepEqual(off.slice(4), ["—", "—", "—", "—", "nunca"]);

    // Nothing of what the machine sent became an element or ran.
    assert.equal(await page.locator("main img, main b, main script").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // The machine's own panel carries the same line.
    await page.click('#overview-rows tr[data-machine="m-hostil"]');
    const line = await page.locator("#machine-metrics").innerText();
    assert.match(line, /^Métricas de .+: CPU 12,5 % · memoria 48 % · disco 71,2 % · en marcha 3 h 5 min$/);
    assert.match(await page.locator("#machine-info").innerText(), /desatendido/);
    await page.click("#show-overview");
    await page.locator("#overview").waitFor();
    await page.screenshot({ path: path.join(artefacts, "machines.png"), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
