// Opens the built page in headless Chromium with a recording bridge in place of the agent:
// every operation the page calls is recorded with its arguments, and the answers of the
// operations that return values can be set per test.
import { createRequire } from "node:module";
import path from "node:path";
import fs from "node:fs";
import { pathToFileURL } from "node:url";

const pageDir = process.env.PAGE_DIR;
const webSrc = process.env.WEB_SRC;
if (!pageDir || !webSrc) throw new Error("PAGE_DIR and WEB_SRC must be set");

const require = createRequire(path.join(webSrc, "package.json"));
const { chromium } = require("playwright-core");

export const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "page-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--headless",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: CHROMIUM_ARGS,
    headless: true,
  });
}

// Runs in the page before its own scripts.
function installBridge() {
  const calls = [];
  const answers = {};
  window.__calls = calls;
  window.__answers = answers;
  const op = (name) => (...args) => {
    calls.push({ name, args });
    return Object.prototype.hasOwnProperty.call(answers, name) ? answers[name] : null;
  };
  const names = [
    "frontend_ready", "login", "send", "stop", "confirm", "new_conversation", "history",
    "resume", "set_auto", "set_mode", "set_unattended", "pick_files", "add_pasted_image",
    "remove_attachment", "open_remote_console", "stop_gui_session", "minimize", "quit",
  ];
  const bridge = {};
  for (const n of names) bridge[n] = op(n);
  window.radaduvBridge = bridge;
}

/// A fresh page at the given size with the recording bridge; page errors are collected.
export async function openPage(browser, { width = 500, height = 780 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: "es-ES" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(installBridge);
  await page.goto(pathToFileURL(path.join(pageDir, "index.html")).href);
  await page.waitForFunction(() => window.__calls.some((c) => c.name === "frontend_ready"));
  return { page, context, errors };
}

/// Delivers UI events the way the window does: a call of window.onPyEvent per event.
export async function push(page, ...events) {
  for (const ev of events) await page.evaluate((e) => window.onPyEvent(e), ev);
}

export async function calls(page, name) {
  const all = await page.evaluate(() => window.__calls);
  return name ? all.filter((c) => c.name === name).map((c) => c.args) : all;
}

export async function answer(page, name, value) {
  await page.evaluate(([n, v]) => {
    window.__answers[n] = v;
  }, [name, value]);
}
