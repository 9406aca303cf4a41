// The live screen end to end: the real desktop program under Xvfb streams to the real backend,
// and an operator in the console (headless Chromium) watches and drives a small X probe of
// ours that paints known colours and prints the events it gets. Frames show the probe, a click
// on the canvas lands where it was aimed, typed text and Ctrl+C arrive, a file goes each way
// with its bytes, and ending the session stops the frames and brings the window back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Children, collectLines, sleep, until } from "./children.mjs";
import { screenshot as shot } from "./desktop.mjs";
import { answerCard, mapState, openCard, startRemoteScene } from "./scene.mjs";

const appDir = process.env.APP_DIR;
const version = process.env.AGENT_VERSION;
const webSrc = process.env.WEB_SRC;
const probeExe = process.env.X_PROBE;
if (!appDir || !version || !webSrc || !probeExe) throw new Error("APP_DIR, AGENT_VERSION, WEB_SRC and X_PROBE must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const children = new Children(artefacts);
let scene, probe, probeLines = [];
const W = 1280, H = 1024;  // the Xvfb screen of the scene

const consoleShot = (name) => scene.consolePage.screenshot({ path: path.join(artefacts, `${name}.png`), fullPage: true });
const frames = () => scene.consolePage.evaluate(() => Number(document.getElementById("screen-canvas")?.dataset.frames || 0));

/// The canvas pixel at fractions of the drawn image, as [r, g, b].
const canvasPixel = (fx, fy) => scene.consolePage.evaluate(([fx, fy]) => {
  const c = document.getElementById("screen-canvas");
  const d = c.getContext("2d").getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data;
  return [d[0], d[1], d[2]];
}, [fx, fy]);

/// What the key presses at the probe typed, in order.
const typed = () => probeLines.filter((l) => l.startsWith("key_press "))
  .map((l) => { const i = l.indexOf(" ", "key_press ".length); return i < 0 ? "" : l.slice(i + 1); }).join("");

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) < 40);

/// Waits for the probe's lines that satisfy `pred`; resolves with them.
const probeSaw = (pred, what, ms = 20000) => until(() => { const l = probeLines.filter(pred); return l.length ? l : null; }, what, ms);

before(async () => {
  scene = await startRemoteScene(children, { appDir, webSrc, tag: "stream" });
  const { consolePage, cdp } = scene;
  await consolePage.click("#connect");
  const request = await openCard(cdp, "");
  await answerCard(cdp, request.id, "Aceptar");
  await consolePage.locator("#session-state", { hasText: "aceptada" }).waitFor({ timeout: 30000 });
  await until(() => mapState(scene.display, version) === "IsUnMapped", "the window to be unmapped");

  // The probe covers the screen once the window is gone, and takes the keyboard.
  probe = children.start(probeExe, [], { ...process.env, DISPLAY: scene.display }, "stream-probe");
  collectLines(probe, probeLines);
  await probeSaw((l) => l.startsWith("ready"), "the probe to be painted");
});

after(async () => {
  await scene?.browser?.close();
  scene?.cdp?.close();
  await children.stopAll();
  if (scene?.home) fs.rmSync(scene.home, { recursive: true, force: true });
});

test("frames show the probe's colours in the console", async () => {
  await until(async () => (await frames()) > 3, "frames on the canvas");
  const { consolePage } = scene;
  const size = await consolePage.evaluate(() => { const c = document.getElementById("screen-canvas"); return [c.width, c.height]; });
  assert.deepEqual(size, [W, H], "a 1280x1024 screen is sent unscaled");
  await until(async () => near(await canvasPixel(0.25, 0.25), [255, 0, 0]), "the probe's red quadrant");
  assert.ok(near(await canvasPixel(0.75, 0.25), [0, 255, 0]));
  assert.ok(near(await canvasPixel(0.25, 0.75), [0, 0, 255]));
  assert.ok(near(await canvasPixel(0.75, 0.75), [255, 255, 0]));
  await consolePage.locator("#screen-monitor option", { hasText: /1/ }).first().waitFor({ state: "attached" });
  await consoleShot("stream-live-view");
  await shot(scene.cdp, scene.display, artefacts, "stream-screen", { page: false });
});

test("a click on the canvas lands where it was aimed, only with control on", async () => {
  const { consolePage } = scene;
  const canvas = consolePage.locator("#screen-canvas");
  // The point is taken on the canvas as drawn, scrolled into view by the click itself.
  const aim = async (fx, fy) => {
    const box = await canvas.boundingBox();
    await canvas.click({ position: { x: fx * box.width, y: fy * box.height } });
  };
  await aim(0.5, 0.5);
  await sleep(1500);
  assert.equal(probeLines.filter((l) => l.startsWith("button_press")).length, 0, "control is off: no click");

  await consolePage.check("#screen-control");
  await sleep(500);
  await aim(0.3, 0.6);
  const [press] = await probeSaw((l) => l.startsWith("button_press"), "the click at the probe");
  const [, x, y, button] = press.split(" ").map(Number);
  assert.ok(Math.abs(x - 0.3 * W) <= 1 && Math.abs(y - 0.6 * H) <= 1, `click at ${x},${y}`);
  assert.equal(button, 1);
  assert.equal(probeLines.filter((l) => l.startsWith("button_press")).length, 1, "one click is one press");
});

test("typed text and Ctrl+C arrive at the focused window", async () => {
  const { consolePage } = scene;
  await consolePage.focus("#screen-canvas");
  // Characters the test browser's layout has no key for are dispatched as their key events.
  await consolePage.evaluate((text) => {
    const c = document.getElementById("screen-canvas");
    for (const key of text) c.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  }, "Hola ñ €");
  await until(() => typed().includes("Hola ñ €"), "the typed text at the probe");
  const before = probeLines.length;
  await consolePage.keyboard.press("Control+c");
  await until(() => {
    const keys = probeLines.slice(before).filter((l) => l.startsWith("key_press")).map((l) => l.split(" ")[1]);
    const ctrl = keys.findIndex((k) => /^Control/.test(k));
    return ctrl >= 0 && keys.slice(ctrl + 1).includes("c");
  }, "Ctrl then c at the probe");
});

test("a file each way keeps its bytes", async () => {
  const { consolePage, home } = scene;
  const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7919) % 256));
  await consolePage.setInputFiles("#screen-file", { name: "../datos ñ.bin", mimeType: "application/octet-stream", buffer: bytes });
  await consolePage.click("#screen-file-send");
  const saved = path.join(home, "Downloads", "ZodezER_idirovoza", "datos ñ.bin");
  await until(() => fs.existsSync(saved), "the file on the machine");
  await consolePage.locator("#screen-files li", { hasText: "Guardado en el equipo" }).waitFor({ timeout: 20000 });
  assert.ok(fs.readFileSync(saved).equals(bytes), "sent bytes kept");

  const source = path.join(home, "para-la-operaria.bin");
  const out = Buffer.from(Array.from({ length: 123457 }, (_, i) => (i * 31) % 251));
  fs.writeFileSync(source, out);
  await consolePage.fill("#screen-fetch-path", source);
  await consolePage.click("#screen-fetch");
  const link = consolePage.locator("#screen-files a.download");
  await link.first().waitFor({ timeout: 30000 });
  const [download] = await Promise.all([consolePage.waitForEvent("download"), link.first().click()]);
  assert.equal(download.suggestedFilename(), "para-la-operaria.bin");
  const got = fs.readFileSync(await download.path());
  assert.ok(got.equals(out), "fetched bytes kept");

  await consolePage.fill("#screen-fetch-path", home);
  await consolePage.click("#screen-fetch");
  await consolePage.locator("#screen-files li.error", { hasText: `no existe el archivo: ${home}` }).waitFor({ timeout: 20000 });
  await consoleShot("stream-files");
});

test("ending the session stops the frames and maps the window again", async () => {
  const { consolePage } = scene;
  await consolePage.click("#end");
  await until(() => mapState(scene.display, version) === "IsViewable", "the window to be mapped again");
  await sleep(1000);
  const settled = await frames().catch(() => 0);
  await sleep(1500);
  assert.equal(await frames().catch(() => 0), settled, "no frame after the end");
  await shot(scene.cdp, scene.display, artefacts, "stream-ended");
});
