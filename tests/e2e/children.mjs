// Helpers for the programs that the end-to-end tests and the window benchmark start.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

/// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

/// Resolves with the match once the child's standard output matches `re`; rejects when it
/// exits first or `ms` pass.
export function waitLine(child, re, what, ms = 30000) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const t = setTimeout(() => reject(new Error(`no ${what} (output: ${seen})`)), ms);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (d) => {
      seen += d;
      const m = seen.match(re);
      if (m) {
        clearTimeout(t);
        resolve(m);
      }
    });
    child.once("exit", (code) => reject(new Error(`${what}: exited with ${code}`)));
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/// Resolves with the first truthy value of `fn()`, asked every `every` ms; rejects after `ms`.
export async function until(fn, what, ms = 30000, every = 200) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

/// Every complete line the child writes on standard output, appended to `lines` as it comes.
export function collectLines(child, lines) {
  child.stdout.setEncoding("utf8");
  let rest = "";
  child.stdout.on("data", (d) => {
    rest += d;
    const parts = rest.split("\n");
    rest = parts.pop();
    lines.push(...parts);
  });
  return lines;
}

const running = (c) => c.exitCode === null && c.signalCode === null;

/// The programs a run starts: each one's standard error goes to `<logDir>/<name>.log`, its
/// standard output is read (so that it never blocks on a full pipe) and can be waited on with
/// waitLine, and whatever still runs at the end is stopped.
export class Children {
  constructor(logDir) {
    this.logDir = logDir;
    this.list = [];
  }

  start(cmd, args, env, name) {
    const log = fs.openSync(path.join(this.logDir, name + ".log"), "w");
    const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", log] });
    child.stdout.resume();
    this.list.push(child);
    return child;
  }

  /// SIGTERM to each, the last started first; SIGKILL to those still there 300 ms later.
  async stopAll() {
    for (const c of [...this.list].reverse()) if (running(c)) c.kill("SIGTERM");
    await sleep(300);
    this.killAll();
  }

  killAll() {
    for (const c of this.list) if (running(c)) c.kill("SIGKILL");
  }
}
