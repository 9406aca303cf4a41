// Browser automation end to end: the real desktop program under Xvfb against the reference
// backend, with Debian's Chromium and chromedriver found by the agent itself. The user asks
// "abre la web …/demo/reserva.html", "marca la pagina" and "escribe Madrid en el campo
// Destino"; the marked page the model saw and the X screen are kept, the field holds the text
// on the next marking; a news page's consent banner is accepted on opening; after quitting
// nothing of the browser the run started is left.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { getJson } from "./cdp.mjs";
import { Children, sleep, until, waitLine } from "./children.mjs";
import { screenshot as shot, startAgent, startXvfb, windowPage } from "./desktop.mjs";

const appDir = process.env.APP_DIR;
if (!appDir) throw new Error("APP_DIR must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const EMAIL = "navega@example.com";
const PASSWORD = "clave-navegador";
const children = new Children(artefacts);
let home, backend, display, cdp, agent, agentExit;

const bubbles = `[...document.querySelectorAll('.bubble.assistant')].map(b => b.textContent.trim())`;

/// Sends `text` and resolves with the assistant's answer once the turn is over.
async function ask(text) {
  const before = (await cdp.eval(bubbles)).length;
  await cdp.eval(`document.getElementById('message').focus()`);
  await cdp.type(text);
  await cdp.key("Enter", "Enter", 13);
  await cdp.until(`${bubbles}.length > ${before} && !document.getElementById('busy').classList.contains('active')`,
    `the answer to "${text}"`, 120000);
  return (await cdp.eval(bubbles)).at(-1);
}

/// The results of the run's markings, oldest first.
async function markings() {
  const posted = (await getJson(`${backend}/control/posted`)).body.tool_results;
  return posted.filter((p) => p.result && Array.isArray(p.result.elements));
}

/// Pixels of the first mark's colour (#ef4444) in an 8-bit RGB or RGBA PNG, as Chromium's
/// screenshots are: the demo page has none, the numbered marks drawn over it have many.
function markPixels(png) {
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at), type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.ok(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, "8-bit RGB(A), not interlaced");
      channels = body[9] === 6 ? 4 : 3;
    }
    if (type === "IDAT") data.push(body);
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  let prev = Buffer.alloc(stride), count = 0;
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const add = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      row[i] = (row[i] + add) & 255;
    }
    for (let x = 0; x < stride; x += channels)
      if (Math.abs(row[x] - 239) <= 3 && Math.abs(row[x + 1] - 68) <= 3 && Math.abs(row[x + 2] - 68) <= 3) count++;
    prev = row;
  }
  return count;
}

/// Browser and driver processes started for this run: their environment carries its home.
function runBrowsers() {
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
      if (state === "Z" || !/chrom/i.test(name)) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (env.includes(`HOME=${home}`)) found.push({ pid: Number(pid), name });
    } catch {
      /* gone meanwhile */
    }
  }
  return found;
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-e2e-browser-"));
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`, "--control"],
    process.env, "browser-devserver");
  [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
  display = await startXvfb(children, "browser-xvfb");
  let devtools;
  ({ agent, devtools } = await startAgent(children, { appDir, display, home, backend, name: "browser-radaduv" }));
  agentExit = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));
  cdp = await windowPage(agent, devtools);
  await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
  await cdp.eval(`document.getElementById('login-email').value = ${JSON.stringify(EMAIL)};
                  document.getElementById('login-password').value = ${JSON.stringify(PASSWORD)};
                  document.getElementById('login-submit').click()`);
  await cdp.until(`${bubbles}.some(t => t.includes('Soy tu asistente'))`, "the greeting");
  await cdp.until(`!document.getElementById('busy').classList.contains('active')`, "the greeting's turn to end");
});

after(async () => {
  cdp?.close();
  await children.stopAll();
  // A failed run may leave the browser behind; it must not outlive the test.
  if (home) for (const { pid } of runBrowsers()) try { process.kill(pid, "SIGKILL"); } catch { /* gone */ }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("open the booking page, mark it, type Madrid into Destino", async () => {
  const page = `${backend}/demo/reserva.html`;
  const opened = await ask(`abre la web ${page}`);
  assert.match(opened, new RegExp(`He abierto "Viajes Alborada · Reserva tu viaje" \\(${page.replace(/[.]/g, "\\.")}\\)`));

  const marked = await ask("marca la pagina");
  assert.match(marked, /He marcado \d+ elementos en la pagina "Viajes Alborada · Reserva tu viaje"/);
  assert.match(marked, /\d+ "Destino"/);
  assert.match(marked, /\d+ "Fechas"/);
  // The picture the model saw: the page with its numbered marks.
  const png = execFileSync("curl", ["-sf", `${backend}/control/last_image`], { timeout: 10000 });
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  assert.ok(png.readUInt32BE(16) >= 800 && png.readUInt32BE(20) >= 400, `${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`);
  fs.writeFileSync(path.join(artefacts, "browser-marks.png"), png);
  assert.ok(markPixels(png) > 100, "the marks are drawn: the first one's red is in the picture");
  const rows = (await markings()).at(-1).result.elements;
  const destino = rows.find((r) => r.text === "Destino");
  assert.ok(destino && destino.tag === "input", JSON.stringify(rows));
  assert.equal(rows.find((r) => r.text === "Fechas")?.name, "print-Fechas");

  const typed = await ask("escribe Madrid en el campo Destino");
  assert.match(typed, new RegExp(`He escrito "Madrid" en el campo "Destino" \\(elemento ${destino.id}\\)`));
  // The page holds it: the next marking shows it as the field's value, under its label.
  await ask("marca la pagina");
  const again = (await markings()).at(-1).result.elements;
  assert.equal(again.find((r) => r.text === "Destino")?.value, "Madrid", JSON.stringify(again));
  fs.writeFileSync(path.join(artefacts, "browser-typed-marks.png"),
    execFileSync("curl", ["-sf", `${backend}/control/last_image`], { timeout: 10000 }));
  await shot(cdp, display, artefacts, "browser-typed");

  // Fechas opens its calendar; its day cells are described by their full dates.
  const fechas = again.find((r) => r.text === "Fechas");
  assert.match(await ask(`pulsa el numero ${fechas.id}`), new RegExp(`He pulsado el elemento ${fechas.id}\\b`));
  await ask("marca la pagina");
  const days = (await markings()).at(-1).result.elements.filter((r) => /^\S+, \d{1,2} de \S+ de \d{4}$/.test(r.text));
  assert.ok(days.length >= 28, JSON.stringify(days));
  fs.writeFileSync(path.join(artefacts, "browser-calendar-marks.png"),
    execFileSync("curl", ["-sf", `${backend}/control/last_image`], { timeout: 10000 }));
});

test("a news page's consent banner is accepted when the page opens", async () => {
  const page = `${backend}/demo/cookies.html`;
  assert.match(await ask(`abre la web ${page}`), /He abierto "Diario del Puerto/);
  const read = await ask("lee la pagina");
  assert.match(read, /La pagina "Diario del Puerto[^"]*" dice: .*El puerto amplía su terminal/);
  const posted = (await getJson(`${backend}/control/posted`)).body.tool_results;
  const text = posted.filter((p) => p.result && typeof p.result.text === "string").at(-1).result.text;
  assert.ok(!text.includes("Tu privacidad es importante"), "the banner is gone from the page's text");
  await shot(cdp, display, artefacts, "browser-cookies");
});

test("quitting ends the program, the driver and every browser process it started", async () => {
  await cdp.eval(`document.getElementById('btn-quit').click()`).catch(() => {});
  const exit = await Promise.race([agentExit, sleep(20000).then(() => "still running")]);
  assert.deepEqual(exit, { code: 0, signal: null });
  await until(() => runBrowsers().length === 0, "the browser processes to end", 10000)
    .catch(() => assert.fail(`still running: ${JSON.stringify(runBrowsers())}`));
});
