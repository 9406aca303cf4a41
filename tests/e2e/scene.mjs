// The scene of the remote end-to-end tests: the reference backend, the real desktop program
// under a private Xvfb, signed in, and an operator in the backend's console (headless
// Chromium) who signed in with the same account and picked the machine.
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { waitLine } from "./children.mjs";
import { startAgent, startXvfb, windowPage } from "./desktop.mjs";

export const EMAIL = "operaria@example.com";
export const PASSWORD = "clave-remota";

/// Resolves with { home, backend, display, agent, cdp, browser, consolePage, machine }.
/// `tag` names the logs; `serverArgs` are added to the backend's command line.
export async function startRemoteScene(children, { appDir, webSrc, tag, serverArgs = [] }) {
  const { chromium } = createRequire(path.join(webSrc, "package.json"))("playwright-core");
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `radaduv-e2e-${tag}-`));
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`,
     "--ping-interval", "2", ...serverArgs],
    process.env, `${tag}-devserver`);
  const [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");

  const display = await startXvfb(children, `${tag}-xvfb`);
  const { agent, devtools } = await startAgent(children, { appDir, display, home, backend, name: `${tag}-radaduv` });
  const cdp = await windowPage(agent, devtools);
  await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
  await cdp.eval(`document.getElementById('login-email').value = ${JSON.stringify(EMAIL)};
                  document.getElementById('login-password').value = ${JSON.stringify(PASSWORD)};
                  document.getElementById('login-submit').click()`);
  await cdp.until(`[...document.querySelectorAll('.bubble.assistant')].some(b => b.textContent.includes('Soy tu asistente'))`, "the greeting");

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    headless: true,
  });
  const consolePage = await (await browser.newContext({ viewport: { width: 1200, height: 860 }, locale: "es-ES", acceptDownloads: true })).newPage();
  await consolePage.goto(backend + "/remote");
  await consolePage.fill("#email", EMAIL);
  await consolePage.fill("#password", PASSWORD);
  await consolePage.click("#login-button");
  const entry = consolePage.locator("#machines button[data-machine]");
  await entry.locator(".state", { hasText: /^conectado$/ }).waitFor({ timeout: 30000 });
  const machine = await entry.getAttribute("data-machine");
  await entry.click();
  return { home, backend, display, agent, cdp, browser, consolePage, machine };
}

/// The main window's map state as the X server reports it ("IsViewable", "IsUnMapped").
export function mapState(display, version) {
  const out = execFileSync("xwininfo", ["-display", display, "-name", `RadadUV v${version}`], { encoding: "utf8", timeout: 10000 });
  return out.match(/Map State:\s*(\S+)/)[1];
}

/// The first card still waiting in the window for `tool` ("" for a connection request).
export function openCard(cdp, tool) {
  return cdp.until(
    `(() => { const c = [...document.querySelectorAll('.confirm:not(.answered):not(.expired)')]
        .find(c => c.querySelector('.tool code')?.textContent === ${JSON.stringify(tool)}
                   || (${JSON.stringify(tool)} === '' && c.classList.contains('request')));
      return c ? { id: c.dataset.id, text: c.innerText } : null; })()`,
    `a card for ${tool || "the connection request"}`);
}

export function answerCard(cdp, id, button) {
  return cdp.eval(`[...document.querySelector('.confirm[data-id=${JSON.stringify(id)}]').querySelectorAll('button')]
     .find(b => b.textContent === ${JSON.stringify(button)}).click()`);
}
