// The real desktop program's tray icon under Xvfb with a small XEmbed tray host (trayer, else
// tint2), clicked with xdotool: it docks with the blue badge, its menu shows the minimized
// window again, the unattended item asks the toggle and keeps its mark when nothing changes,
// and "Salir" takes the icon out of the tray and ends the program with 0. Without a host: the
// warning, and the window still works.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Children, sleep, until, waitLine } from "./children.mjs";
import { screenshot as shot, startAgent, startXvfb, windowPage } from "./desktop.mjs";

const appDir = process.env.APP_DIR;
if (!appDir) throw new Error("APP_DIR must be set");
const artefacts = process.env.ARTEFACT_DIR || path.join(process.cwd(), "e2e-artefacts");
fs.mkdirSync(artefacts, { recursive: true });

const onPath = (p) => {
  try {
    execFileSync("sh", ["-c", `command -v ${p}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};
const host = onPath("trayer") ? "trayer" : onPath("tint2") ? "tint2" : null;

const children = new Children(artefacts);
let home, backend;

// Qt docks through XEmbed only when no D-Bus tray host answers.
const noBus = { DBUS_SESSION_BUS_ADDRESS: undefined };

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-tray-"));
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", "ana@example.com:clave", "--control"],
    process.env, "tray-devserver");
  [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");
});

after(async () => {
  await children.stopAll();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const x = (display, cmd, args) =>
  execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, timeout: 20000 });

/// Windows of the display as {id, name, w, h, x, y, parents: [names of the ancestors]}.
function windows(display) {
  const out = [];
  const stack = [];
  for (const line of x(display, "xwininfo", ["-root", "-tree"]).toString().split("\n")) {
    const m = line.match(/^(\s*)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)).*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (!m) continue;
    const depth = m[1].length;
    while (stack.length && stack[stack.length - 1].depth >= depth) stack.pop();
    const w = { id: m[2], name: m[3] ?? "", w: +m[4], h: +m[5], x: +m[6], y: +m[7], parents: stack.map((s) => s.name) };
    out.push(w);
    stack.push({ depth, name: w.name });
  }
  return out;
}

const viewable = (display, id) => /Map State: IsViewable/.test(x(display, "xwininfo", ["-id", id]).toString());

/// The icon's window inside the tray host's panel, or undefined.
const dockedIcon = (display) =>
  windows(display).find((w) => w.name === "radaduv" && w.parents.includes("panel") && w.w >= 16);

/// The share of the window's pixels near each of the badge colours.
function colours(display, id) {
  const raw = x(display, "import", ["-window", id, "-depth", "8", "rgb:-"]);
  const near = (i, c) => Math.abs(raw[i] - c[0]) < 30 && Math.abs(raw[i + 1] - c[1]) < 30 && Math.abs(raw[i + 2] - c[2]) < 30;
  const n = raw.length / 3;
  const share = (c) => { let k = 0; for (let i = 0; i < raw.length; i += 3) if (near(i, c)) k++; return k / n; };
  return { blue: share([37, 99, 235]), amber: share([202, 138, 4]), red: share([220, 38, 38]) };
}

const click = (display, args) => x(display, "xdotool", ["mousemove", ...args]);

/// Right-clicks the icon and answers the menu's window once it shows.
async function openMenu(display, icon) {
  click(display, ["--window", String(parseInt(icon.id, 16)), "8", "8", "click", "3"]);
  return until(() => windows(display).find((w) => w.name === "radaduv" && w.parents.length === 0 &&
                                              w.w > 100 && w.h > 40 && viewable(display, w.id)),
               "the tray menu", 10000, 150);
}

/// Clicks item `i` of the menu's three, equal in height.
function clickItem(display, menu, i) {
  click(display, [String(menu.x + 40), String(menu.y + Math.round((menu.h * (2 * i + 1)) / 6)), "click", "1"]);
}

/// Dark pixels in the check box of the menu's second item (its check mark).
function checkMarkPixels(display, menu) {
  const band = Math.round(menu.h / 3);
  const raw = x(display, "import", ["-window", "root", "-crop", `24x${band}+${menu.x + 2}+${menu.y + band}`, "-depth", "8", "rgb:-"]);
  let dark = 0;
  for (let i = 0; i < raw.length; i += 3) if (raw[i] + raw[i + 1] + raw[i + 2] < 200) dark++;
  return dark;
}

const agentLog = (dir) => {
  try {
    return fs.readFileSync(path.join(dir, "local", "RadadUV", "agent.log"), "utf8");
  } catch {
    return "";
  }
};

test("the icon in a tray host: badge, menu, show, unattended mark and Salir", { skip: host ? false : "no tray host installed" }, async () => {
  const display = await startXvfb(children, "tray-xvfb");
  children.start(host, host === "trayer"
    ? ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160", "--heighttype", "pixel", "--height", "32"]
    : [], { ...process.env, DISPLAY: display }, "tray-host");
  await sleep(500);
  const dir = path.join(home, "with-host");
  const { agent, devtools } = await startAgent(children, { appDir, display, home: dir, backend, name: "tray-radaduv", env: noBus });
  const exited = new Promise((resolve) => agent.on("exit", (code, signal) => resolve({ code, signal })));
  const cdp = await windowPage(agent, devtools);
  const screenshot = (name) => shot(cdp, display, artefacts, name);
  try {
    await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");

    const icon = await until(() => dockedIcon(display), "the icon docked in the tray host", 20000);
    const normal = await until(() => { const c = colours(display, icon.id); return c.blue > 0.3 && c; }, "the blue badge");
    assert.equal(normal.red, 0);
    await screenshot("tray-e2e-docked");

    // The window's own minimize button, then the menu's first item brings it back.
    await cdp.eval(`document.getElementById('btn-minimize').click()`);
    await cdp.until(`document.visibilityState === 'hidden'`, "the minimized window");
    let menu = await openMenu(display, icon);
    // A minimized page draws no frame to capture: the X screen only.
    await shot(null, display, artefacts, "tray-e2e-menu", { page: false });
    assert.equal(checkMarkPixels(display, menu), 0, "the unattended item starts unchecked");
    clickItem(display, menu, 0);
    await cdp.until(`document.visibilityState === 'visible'`, "the window shown again from the tray");

    // Signed out, the toggle asked for on answers with the sign-in hint, nothing changes, and
    // the mark goes back off.
    menu = await openMenu(display, icon);
    clickItem(display, menu, 1);
    await cdp.until(`[...document.querySelectorAll('.notice.error')].some(n =>
        n.textContent === 'Inicia sesión antes de activar el modo desatendido.')`, "the toggle asked for on");
    await sleep(300);
    menu = await openMenu(display, icon);
    await screenshot("tray-e2e-menu-after-toggle");
    assert.equal(checkMarkPixels(display, menu), 0, "the mark moved although nothing changed");

    clickItem(display, menu, 2);
    const end = await Promise.race([exited, sleep(20000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null }, "Salir ends the program with 0");
    assert.equal(dockedIcon(display), undefined, "the icon is still in the tray");
    await shot(null, display, artefacts, "tray-e2e-after-quit", { page: false });
    assert.doesNotMatch(agentLog(dir), /sin icono de bandeja/);
  } finally {
    cdp.close();
  }
});

test("without a tray host: the warning, and the window works", async () => {
  const display = await startXvfb(children, "notray-xvfb");
  const dir = path.join(home, "without-host");
  const { agent, devtools } = await startAgent(children, { appDir, display, home: dir, backend, name: "notray-radaduv", env: noBus });
  const cdp = await windowPage(agent, devtools);
  try {
    await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form");
    await until(() => agentLog(dir).match(/^.* WARNING tavro_agent\.tray: QSystemTrayIcon no disponible; sin icono de bandeja$/m),
      "the warning in agent.log", 10000);
    // The page still reaches the controller: a wrong password is answered.
    await cdp.eval(`document.getElementById('login-email').value = 'ana@example.com';
                    document.getElementById('login-password').value = 'mala';
                    document.getElementById('login-submit').click()`);
    await cdp.until(`document.getElementById('login-error').textContent === 'Credenciales invalidas'`, "the sign-in error");
    await shot(cdp, display, artefacts, "tray-e2e-no-host");
    assert.equal(windows(display).find((w) => w.parents.includes("panel")), undefined);
  } finally {
    cdp.close();
  }
});
