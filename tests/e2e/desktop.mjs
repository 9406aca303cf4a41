// The desktop program under a private Xvfb, reached over Qt WebEngine's DevTools port: shared by
// the end-to-end tests and the window benchmark.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Cdp, getJson } from "./cdp.mjs";
import { freePort, sleep, until } from "./children.mjs";

/// Starts Xvfb on the first display from a random one in [from, from + span) that has neither
/// a socket nor a lock file; resolves with the display (":N") once its socket is there.
export async function startXvfb(children, name, { from = 90, span = 400 } = {}) {
  let n = from + Math.floor(Math.random() * span);
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  const display = `:${n}`;
  const xvfb = children.start("Xvfb", [display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], process.env, name);
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) await sleep(100);
  if (xvfb.exitCode !== null) throw new Error("Xvfb did not start");
  return display;
}

/// Starts radaduv on `display` with its settings and state under `home`, talking to `backend`
/// and serving DevTools on a free port. `env` is laid over the default environment; a key set
/// to undefined is taken out of it. Resolves with the child and the port.
export async function startAgent(children, { appDir, display, home, backend, name = "radaduv", env = {} }) {
  const devtools = await freePort();
  const full = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    LOCALAPPDATA: path.join(home, "local"),
    ProgramData: path.join(home, "programdata"),
    XDG_RUNTIME_DIR: home,
    RADADUV_BACKEND: backend,
    QT_QPA_PLATFORM: "xcb",
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    QTWEBENGINE_CHROMIUM_FLAGS: "--disable-background-networking",
    ...env,
  };
  for (const k of Object.keys(full)) if (full[k] === undefined) delete full[k];
  const agent = children.start(path.join(appDir, "radaduv"), [], full, name);
  return { agent, devtools };
}

/// A connection to the window's page once it shows on the DevTools port; rejects when the
/// program ends first or `ms` pass.
export async function windowPage(agent, devtools, ms = 60000) {
  const target = await until(async () => {
    if (agent.exitCode !== null || agent.signalCode !== null)
      throw new Error(`radaduv ended early (${agent.exitCode ?? agent.signalCode}); see its log`);
    const r = await getJson(`http://127.0.0.1:${devtools}/json/list`).catch(() => null);
    return Array.isArray(r?.body) && r.body.find((t) => t.type === "page" && /index\.html/.test(t.url));
  }, "the window's page on the DevTools port", ms, 300);
  return Cdp.connect(target.webSocketDebuggerUrl);
}

/// `<name>.png`, the page's picture (not of a hidden window: it draws no frame to capture), and
/// `<name>-screen.png`, the whole X screen as a user sees it, in `dir`.
export async function screenshot(cdp, display, dir, name, { page = true } = {}) {
  if (page) {
    const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(data, "base64"));
  }
  try {
    execFileSync("import", ["-display", display, "-window", "root", path.join(dir, `${name}-screen.png`)], { timeout: 20000 });
  } catch (e) {
    /* the page's own picture is the one that matters */
  }
}
