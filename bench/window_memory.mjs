// The window's memory against Chromium showing the same page as an app window, in one run
// under one Xvfb: the summed proportional set size (Pss of /proc/PID/smaps_rollup) of every
// process of each side, once it has settled. The agent is measured signed in, after one turn;
// Chromium shows web/index.html from the same folder. The two run one after the other, so that
// libraries both load are not shared out between them.
//
//   node bench/window_memory.mjs [--maps]     (APP_DIR: the program folder, build/app)
//
// --maps also prints each process's largest mappings (where the memory goes).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Children, sleep, waitLine } from "../tests/e2e/children.mjs";
import { startAgent, startXvfb, windowPage } from "../tests/e2e/desktop.mjs";

const appDir = path.resolve(process.env.APP_DIR || "build/app");
const showMaps = process.argv.includes("--maps");
const GOAL = 0.6;
const EMAIL = "bench@example.com";
const PASSWORD = "clave-de-bench";

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "radaduv-winmem-"));
const children = new Children(scratch);

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  if ((await Promise.race([gone, sleep(5000).then(() => "late")])) === "late") {
    child.kill("SIGKILL");
    await gone;
  }
}

function cleanup() {
  children.killAll();
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.on("exit", cleanup);
process.on("SIGINT", () => process.exit(130));


function read(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return null;
  }
}

// Every process below `root`, and those whose command line names `marker` (Chromium's crash
// handler leaves its parent).
function processes(root, marker) {
  const parent = new Map();
  const found = new Set([root]);
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    const stat = read(`/proc/${d}/stat`);
    if (!stat) continue;
    parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    if (marker && (read(`/proc/${d}/cmdline`) || "").includes(marker)) found.add(Number(d));
  }
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!found.has(pid) && found.has(ppid)) {
        found.add(pid);
        grew = true;
      }
    }
  }
  return [...found].filter((p) => parent.has(p));
}

function pssKb(pid) {
  const m = (read(`/proc/${pid}/smaps_rollup`) || "").match(/^Pss:\s+(\d+) kB/m);
  return m ? Number(m[1]) : 0;
}

// The program's name and its Chromium process type (Chromium rewrites its command line as one
// text, so the arguments are split at spaces too).
function describe(pid) {
  const argv = (read(`/proc/${pid}/cmdline`) || "").split(/[\0 ]/);
  const type = argv.find((a) => a.startsWith("--type="));
  return (read(`/proc/${pid}/comm`) || "?").trim() + (type ? " " + type : "");
}

function sample(root, marker, withMaps = false) {
  const procs = processes(root, marker).map((pid) => ({
    pid,
    kb: pssKb(pid),
    what: describe(pid),
    maps: withMaps ? largestMappings(pid) : [],
  }));
  return { total: procs.reduce((s, p) => s + p.kb, 0), procs };
}

// Sampled once a second until the last eight samples lie within 1 % of each other.
async function settled(root, marker, what) {
  const recent = [];
  const end = Date.now() + 90000;
  for (;;) {
    const s = sample(root, marker);
    recent.push(s.total);
    if (recent.length > 8) recent.shift();
    const lo = Math.min(...recent);
    const hi = Math.max(...recent);
    if (recent.length === 8 && hi - lo <= hi * 0.01) return sample(root, marker, showMaps);
    if (Date.now() > end) {
      console.log(`${what}: still moving after 90 s (${lo}..${hi} kB); the last sample counts`);
      return sample(root, marker, showMaps);
    }
    await sleep(1000);
  }
}

function largestMappings(pid, n = 8) {
  const text = read(`/proc/${pid}/smaps`) || "";
  const byName = new Map();
  let name = "";
  for (const line of text.split("\n")) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      name = head[1] || "[anonymous]";
      continue;
    }
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss) byName.set(name, (byName.get(name) || 0) + Number(pss[1]));
  }
  return [...byName].sort((a, b) => b[1] - a[1]).slice(0, n);
}

const mb = (kb) => (kb / 1024).toFixed(1);

function report(label, s) {
  console.log(`${label}: ${mb(s.total)} MB in ${s.procs.length} processes`);
  for (const p of s.procs.sort((a, b) => b.kb - a.kb)) {
    console.log(`  ${mb(p.kb).padStart(7)} MB  ${p.what}`);
    for (const [name, kb] of p.maps) console.log(`             ${mb(kb).padStart(6)} MB  ${name}`);
  }
}

async function agentSide(display, backend) {
  const home = path.join(scratch, "home");
  fs.mkdirSync(home);
  // Qt picks its platform and Chromium its flags as on a user's desktop.
  const { agent, devtools } = await startAgent(children, {
    appDir, display, home, backend, env: { QT_QPA_PLATFORM: undefined, QTWEBENGINE_CHROMIUM_FLAGS: undefined },
  });
  const cdp = await windowPage(agent, devtools);
  await cdp.until(`!document.getElementById('login').hidden`, "the sign-in form", 60000);
  await cdp.eval(`document.getElementById('login-email').value = ${JSON.stringify(EMAIL)};
                  document.getElementById('login-password').value = ${JSON.stringify(PASSWORD)};
                  document.getElementById('login-submit').click()`);
  await cdp.until(`document.getElementById('login').hidden`, "the sign-in", 60000);
  const idle = `!document.getElementById('busy').classList.contains('active')`;
  await cdp.until(idle, "the greeting to end", 60000);
  // One turn with a tool behind it: a confirm card, accepted, its result summarised.
  await cdp.eval(`document.getElementById('message').focus()`);
  await cdp.type("ejecuta el comando echo memoria");
  await cdp.key("Enter", "Enter", 13);
  await cdp.until(`!!document.querySelector('.confirm:not(.answered)')`, "the confirm card", 60000);
  await cdp.eval(`[...document.querySelector('.confirm:not(.answered)').querySelectorAll('button')]
                  .find(b => b.textContent === 'Aceptar').click()`);
  await cdp.until(`${idle} && document.querySelectorAll('.bubble.assistant').length >= 2`, "the turn to end", 60000);
  cdp.close();
  const s = await settled(agent.pid, null, "radaduv");
  await stop(agent);
  return s;
}

async function chromiumSide(display) {
  const profile = path.join(scratch, "chromium-profile");
  const page = "file://" + path.join(appDir, "web", "index.html");
  const args = [
    "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`,
    "--window-size=500,780", `--app=${page}`,
  ];
  const chromium = children.start("chromium", args, { ...process.env, DISPLAY: display, HOME: scratch }, "chromium");
  await sleep(2000);
  if (chromium.exitCode !== null) throw new Error(`chromium ended early (${chromium.exitCode})`);
  const s = await settled(chromium.pid, profile, "chromium");
  await stop(chromium);
  return s;
}

async function main() {
  const server = children.start(path.join(appDir, "radaduv-devserver"),
    ["--host", "127.0.0.1", "--port", "0", "--db", ":memory:", "--user", `${EMAIL}:${PASSWORD}`],
    process.env, "devserver");
  const [, backend] = await waitLine(server, /listening on (http:\/\/\S+)/, "backend address");

  const display = await startXvfb(children, "xvfb", { from: 300, span: 300 });

  const agent = await agentSide(display, backend);
  const chromium = await chromiumSide(display);
  report("radaduv (signed in, after one turn)", agent);
  report("chromium --app (the same page)", chromium);
  const ratio = agent.total / chromium.total;
  console.log(`window memory: radaduv ${mb(agent.total)} MB, chromium --app ${mb(chromium.total)} MB`);
  console.log(`ratio: ${ratio.toFixed(2)} (goal <= ${GOAL}) ${ratio <= GOAL ? "met" : "NOT met"}`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`window_memory: ${e.message}`);
    for (const f of fs.readdirSync(scratch).filter((f) => f.endsWith(".log"))) {
      const text = fs.readFileSync(path.join(scratch, f), "utf8").trim();
      if (text) console.error(`--- ${f}\n${text.split("\n").slice(-15).join("\n")}`);
    }
    process.exit(1);
  },
);
