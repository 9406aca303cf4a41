// Helpers for the programs that the end-to-end tests and the window benchmark start.
import net from "node:net";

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
