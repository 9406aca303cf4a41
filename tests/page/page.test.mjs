// The page in headless Chromium, with a recording bridge standing in for the agent.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launch, openPage, push, calls, answer, artefacts } from "./harness.mjs";

// The program's version, from the build (the page shows whatever "ready" carries).
const VERSION = process.env.AGENT_VERSION;
if (!VERSION) throw new Error("AGENT_VERSION must be set");

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function withPage(fn, size) {
  const { page, context, errors } = await openPage(browser, size);
  try {
    await fn(page);
    assert.deepEqual(errors, [], "the page raised errors");
  } finally {
    await context.close();
  }
}

const text = (page, sel) => page.locator(sel).innerText();

test("sign-in: form, error text, credentials to login, form gone on success", () =>
  withPage(async (page) => {
    assert.equal(await page.locator("#login").isHidden(), true);
    await push(page, { type: "need_login" });
    await page.locator("#login-email").waitFor();
    assert.equal(await page.getAttribute("#login-password", "type"), "password");
    // The sign-in field takes the focus, so the user can type at once.
    assert.equal(await page.evaluate(() => document.activeElement.id), "login-email");

    await page.fill("#login-email", "ana@example.com");
    await page.fill("#login-password", "mala");
    await page.press("#login-password", "Enter");
    assert.deepEqual(await calls(page, "login"), [["ana@example.com", "mala"]]);

    await push(page, { type: "login_error", message: "Credenciales invalidas" }, { type: "need_login" });
    assert.equal(await text(page, "#login-error"), "Credenciales invalidas");
    assert.equal(await page.inputValue("#login-password"), "", "a refused password is cleared");
    assert.equal(await page.locator("#login-submit").isEnabled(), true);

    await page.fill("#login-password", "buena");
    await page.click("#login-submit");
    assert.deepEqual((await calls(page, "login"))[1], ["ana@example.com", "buena"]);
    await push(page, { type: "login_done" });
    assert.equal(await page.locator("#login").isHidden(), true);
    assert.equal(await page.inputValue("#login-password"), "", "the password does not stay in the form");
  }));

test("sign-in: any address goes to the agent, a blank one too; once it gives up, the form goes", () =>
  withPage(async (page) => {
    await push(page, { type: "need_login" });
    await page.locator("#login-email").waitFor();
    // The backend decides which addresses exist: the form checks none of them.
    for (const [typed, password, sent] of [
      ["ñandú@example.com", "clave1234", "ñandú@example.com"],
      ["  josé.pérez@correo.es ", "x", "josé.pérez@correo.es"],
      ["soporte@ejemplo.xn--p1ai", "x", "soporte@ejemplo.xn--p1ai"],
      ["", "", ""],
    ]) {
      await page.fill("#login-email", typed);
      await page.fill("#login-password", password);
      await page.press("#login-password", "Enter");
      assert.deepEqual((await calls(page, "login")).at(-1), [sent, password], JSON.stringify(typed));
      await push(page, { type: "login_error", message: "Credenciales invalidas" }, { type: "need_login" });
    }
    // A blank address ends the sign-in at the agent: nothing waits for the form any more.
    await push(page, { type: "error", message: "Login requerido" });
    assert.equal(await page.locator("#login").isHidden(), true);
    assert.equal(await text(page, '.notice.error[role="alert"]'), "Login requerido");
    assert.equal(await text(page, "#busy-label"), "Sin conexión con el servidor");
  }));

test("a failed start shows the agent is not connected: no spinner, no \"Listo\"", async () => {
  const ready = { type: "ready", version: "1", auto_mode: false, unattended: false, agent_mode: "support" };
  const cases = [
    ["backend down", [ready, { type: "error", message: "Error inicializando: Failed to connect to 127.0.0.1 port 9" }]],
    ["registration refused, busy cleared", [ready, { type: "busy", label: "Conectando" },
      { type: "error", message: "Error inicializando: HTTP 500" }, { type: "busy", label: "" }]],
    ["registration refused, busy left", [ready, { type: "busy", label: "Conectando" },
      { type: "error", message: "Error inicializando: HTTP 500" }]],
  ];
  for (const [name, events] of cases) {
    await withPage(async (page) => {
      await push(page, ...events);
      assert.equal(await page.locator("#busy.active").count(), 0, name);
      assert.equal(await page.locator("#busy.offline").count(), 1, name);
      assert.equal(await text(page, "#busy-label"), "Sin conexión con el servidor", name);
      // A message still goes to the agent, which answers that it went nowhere.
      await page.fill("#message", "hola");
      await page.press("#message", "Enter");
      assert.deepEqual(await calls(page, "send"), [["hola"]], name);
      if (name === "backend down") await page.screenshot({ path: path.join(artefacts, "failed-start.png") });
    });
  }
  // The usual start: idle means ready once the greeting is there, not before.
  await withPage(async (page) => {
    await push(page, ready, { type: "busy", label: "Conectando" }, { type: "busy", label: "" });
    assert.notEqual(await text(page, "#busy-label"), "Listo");
    await push(page, { type: "bubble", role: "assistant", text: "Hola. Soy tu asistente. ¿Que necesitas?" });
    assert.equal(await text(page, "#busy-label"), "Listo");
    // Later errors are just errors.
    await push(page, { type: "error", message: "Historial fallo: sin red" });
    assert.equal(await text(page, "#busy-label"), "Listo");
    assert.equal(await page.locator("#busy.offline").count(), 0);
  });
});

test("every UI event renders", () =>
  withPage(async (page) => {
    await push(
      page,
      { type: "ready", version: VERSION, auto_mode: true, unattended: false, agent_mode: "programmer" },
      { type: "busy", label: "Conectando" },
      { type: "bubble", role: "assistant", text: "Hola ana@example.com. Soy tu asistente. ¿Que necesitas?" },
      { type: "bubble", role: "user", text: "línea 1\nlínea 2" },
      { type: "usage", used: 12345, limit: 100000 },
      {
        type: "plan",
        tasks: [
          { title: "Revisar procesos", status: "done" },
          { title: "Liberar memoria", status: "in_progress" },
          "Comprobar de nuevo",
        ],
      },
      { type: "trace", summary: "Leyendo la lista de procesos", scope: "agent" },
      { type: "error", message: "Historial fallo: sin red" },
      { type: "remote_activity", summary: "Un técnico se ha conectado" },
      { type: "confirm", id: "c1", tool_name: "list_processes", description: "Lista los procesos", args: {} },
    );
    assert.equal(await text(page, "#version"), `v${VERSION}`);
    assert.equal(await page.title(), `RadadUV v${VERSION}`);
    assert.equal(await page.getAttribute("#sw-auto", "aria-checked"), "true");
    assert.equal(await page.getAttribute("#sw-mode", "aria-checked"), "true");
    assert.equal(await page.getAttribute("#sw-unattended", "aria-checked"), "false");
    assert.match(await text(page, "#busy-label"), /^Conectando/);
    assert.equal(await page.locator("#busy.active .spinner").isVisible(), true);
    assert.match(await text(page, ".bubble.assistant"), /Soy tu asistente\. ¿Que necesitas\?/);
    assert.equal(await page.locator(".bubble.user .text").textContent(), "línea 1\nlínea 2");
    assert.match(await text(page, "#usage-text"), /12\.345 \/ 100\.000/);
    assert.equal(await page.locator("#plan").isVisible(), true);
    assert.deepEqual(
      await page.locator("#plan-list li").evaluateAll((ls) => ls.map((l) => l.className)),
      ["done", "active", "pending"],
    );
    assert.match(await text(page, "#plan-list"), /Comprobar de nuevo/);
    assert.match(await text(page, "#plan-count"), /1\/3/);
    assert.match(await text(page, ".note.trace"), /agent[\s\S]*Leyendo la lista de procesos/i);
    assert.equal(await text(page, '.notice.error[role="alert"]'), "Historial fallo: sin red");
    assert.match(await text(page, ".notice.remote"), /Un técnico se ha conectado/);
    assert.equal(await page.locator('.confirm[data-id="c1"]').count(), 1);

    // An empty busy label means idle: spinner gone.
    await push(page, { type: "busy", label: "" });
    assert.equal(await page.locator("#busy.active").count(), 0);
    // Switch events and an empty plan.
    await push(
      page,
      { type: "auto_mode", on: false },
      { type: "agent_mode", mode: "support" },
      { type: "unattended", enabled: true },
      { type: "plan", tasks: [] },
    );
    assert.equal(await page.getAttribute("#sw-auto", "aria-checked"), "false");
    assert.equal(await page.getAttribute("#sw-mode", "aria-checked"), "false");
    assert.equal(await page.getAttribute("#sw-unattended", "aria-checked"), "true");
    assert.equal(await page.locator("#plan").isHidden(), true);
    // Unknown or malformed events are ignored without breaking the page.
    await push(page, { type: "something_new" }, { type: "usage" }, { type: "plan", tasks: null });
  }));

test("switches and window buttons call their operations", () =>
  withPage(async (page) => {
    await push(page, { type: "ready", version: "1", auto_mode: false, unattended: false, agent_mode: "support" });
    await page.click("#btn-options");
    await page.click("#sw-auto");
    await page.click("#sw-mode");
    await page.click("#sw-unattended");
    await page.click("#btn-console");
    await page.click("#btn-minimize");
    await page.click("#btn-new");
    await page.click("#btn-quit");
    const seq = (await calls(page)).filter((c) => c.name !== "frontend_ready");
    assert.deepEqual(seq, [
      { name: "set_auto", args: [true] },
      { name: "set_mode", args: ["programmer"] },
      { name: "set_unattended", args: [true] },
      { name: "open_remote_console", args: [] },
      { name: "minimize", args: [] },
      { name: "new_conversation", args: [] },
      { name: "quit", args: [] },
    ]);
    // The page does not flip a switch on its own: the agent's event decides.
    assert.equal(await page.getAttribute("#sw-auto", "aria-checked"), "false");
  }));

test("unattended switch: pending while the change runs, never left pending by an error-only outcome", () =>
  withPage(async (page) => {
    const sw = "#sw-unattended";
    const state = async () => [await page.getAttribute(sw, "aria-checked"), await page.getAttribute(sw, "aria-busy")];
    await push(page, { type: "ready", version: "1", auto_mode: false, unattended: false, agent_mode: "support" });
    await page.click("#btn-options");
    const outcomes = [
      "Inicia sesión antes de activar el modo desatendido.",
      "No se pudo pedir el token: Failed to connect to 127.0.0.1 port 9",
      "Token desatendido rechazado (403): " + "x".repeat(200),
      "Modo desatendido: /var/lib/radaduv/agent.json: Permission denied",
    ];
    for (const message of outcomes) {
      await page.click(sw);
      assert.deepEqual(await state(), ["false", "true"], "dimmed while pending");
      // An unrelated error (a chat turn's) says nothing about the switch.
      await push(page, { type: "error", message: "Historial fallo: HTTP 500" });
      assert.deepEqual(await state(), ["false", "true"]);
      await push(page, { type: "remote_activity", summary: "Activando acceso desatendido…" }, { type: "error", message });
      assert.deepEqual(await state(), ["false", null], message);
    }
    await page.click(sw);
    await push(page, { type: "remote_activity", summary: "Acceso desatendido activado. (servicio solo en Windows)" });
    assert.deepEqual(await state(), ["false", "true"]);
    await push(page, { type: "unattended", enabled: true });
    assert.deepEqual(await state(), ["true", null]);
    // Off, where the machine-wide file stays: the error leaves the switch on and not dimmed.
    await page.click(sw);
    await push(page, { type: "error", message: "Modo desatendido: /var/lib/radaduv/agent.json: Directory not empty" });
    assert.deepEqual(await state(), ["true", null]);
    assert.deepEqual((await calls(page, "set_unattended")).map((a) => a[0]), [true, true, true, true, true, false]);
  }));

test("automation banner: purpose and count while open, its button stops it, gone at the end", () =>
  withPage(async (page) => {
    assert.equal(await page.isVisible("#gui-banner"), false);
    await push(page, { type: "gui_session", state: "active", purpose: "Configurar <b>correo</b>", steps: 0, budget: 20 });
    assert.equal(await text(page, "#gui-banner-text"), "Automatizacion activa: Configurar <b>correo</b> · 0/20 acciones");
    await push(page, { type: "gui_session", state: "active", purpose: "Configurar <b>correo</b>", steps: 3, budget: 20 });
    assert.equal(await text(page, "#gui-banner-text"), "Automatizacion activa: Configurar <b>correo</b> · 3/20 acciones");
    await page.click("#btn-gui-stop");
    assert.deepEqual((await calls(page)).filter((c) => c.name === "stop_gui_session"), [
      { name: "stop_gui_session", args: [] },
    ]);
    await push(page, { type: "gui_session", state: "stopped", purpose: "x", steps: "3", budget: null });
    assert.equal(await text(page, "#gui-banner-text"), "Automatizacion activa: x · 0/0 acciones");
    assert.equal(await page.isDisabled("#btn-gui-stop"), true);
    await push(page, { type: "gui_session", state: "ended" });
    assert.equal(await page.isVisible("#gui-banner"), false);
    // A new session gets a live button again.
    await push(page, { type: "gui_session", state: "active", purpose: "y", steps: 0, budget: 5 });
    assert.equal(await page.isDisabled("#btn-gui-stop"), false);
  }));

test("confirm cards: purpose first, code blocks, and each answers with its own id", () =>
  withPage(async (page) => {
    await push(
      page,
      {
        type: "confirm",
        id: "call_script",
        tool_name: "execute_script",
        description: "Ejecuta un script",
        args: { language: "python", code: "import os\nprint(os.getcwd())", elevate: true, purpose: "Ver la carpeta actual", timeout_seconds: 30 },
      },
      {
        type: "confirm",
        id: "remote:7",
        tool_name: "execute_shell_command",
        description: "Ejecuta un comando",
        args: { shell: "bash", command: "df -h /", purpose: "Ver el espacio libre" },
      },
      {
        type: "confirm",
        id: "call_other",
        tool_name: "delete_path",
        description: "Borra una ruta",
        args: { path: "/tmp/x", recursive: false, options: { a: [1, 2] } },
      },
    );
    const card = page.locator('.confirm[data-id="call_script"]');
    const parts = await card.locator(":scope > *").evaluateAll((ns) => ns.map((n) => n.className || n.tagName));
    assert.equal(parts[1], "purpose", "the purpose comes right after the title");
    assert.equal(await card.locator(".purpose").innerText(), "Ver la carpeta actual");
    assert.equal(await card.locator(".desc").innerText(), "Ejecuta un script");
    assert.equal(await card.locator(".tool code").innerText(), "execute_script");
    assert.equal(await card.locator("pre code").textContent(), "import os\nprint(os.getcwd())");
    assert.match(await card.locator(".code-label").innerText(), /python/);
    assert.match(await card.locator(".elevate").innerText(), /administrador/);
    assert.match(await card.locator("dl").innerText(), /timeout_seconds\s+30/);

    const shell = page.locator('.confirm[data-id="remote:7"]');
    assert.equal(await shell.locator("pre code").textContent(), "df -h /");
    assert.equal(await shell.locator(".purpose").innerText(), "Ver el espacio libre");

    const other = page.locator('.confirm[data-id="call_other"]');
    assert.match(await other.locator("dl").innerText(), /path\s+\/tmp\/x/);
    assert.match(await other.locator("dl").innerText(), /recursive\s+no/);
    assert.match(await other.locator("dl pre").textContent(), /"a": \[/);

    // Answer out of order: each answer carries its own card's id.
    await shell.getByRole("button", { name: "Rechazar" }).click();
    await card.getByRole("button", { name: "Aceptar" }).click();
    await other.getByRole("button", { name: "Aceptar" }).click();
    assert.deepEqual(await calls(page, "confirm"), [
      ["remote:7", false],
      ["call_script", true],
      ["call_other", true],
    ]);
    assert.equal(await shell.locator("button").count(), 0, "an answered card cannot be answered again");
    assert.match(await shell.innerText(), /Rechazada/);
    assert.match(await card.innerText(), /Aceptada/);
  }));

test("connection requests: the operator's words without tool or arguments, answered by id or visibly expired", () =>
  withPage(async (page) => {
    const request = (id, description) => ({ type: "confirm", id, tool_name: "Conexión remota", description, args: {} });
    await push(page, request("approval:s0", "Eva solicita conectarse a este equipo. ¿Aceptar?"));
    const first = page.locator('.confirm[data-id="approval:s0"]');
    assert.equal(await first.locator(".expiry").innerText(), "Caduca en 80 s", "the agent's own limit");

    await page.evaluate(() => {
      window.RADADUV_APPROVAL_MS = 2500;
    });
    await push(
      page,
      request("approval:s1", "Luis solicita conectarse a este equipo. ¿Aceptar?"),
      request("approval:s2", "Un operador solicita conectarse a este equipo. ¿Aceptar?"),
      { type: "confirm", id: "remote:3", tool_name: "delete_path", description: "(remoto) Elimina una ruta", args: { path: "/tmp/x" } },
    );
    const answered = page.locator('.confirm[data-id="approval:s1"]');
    const unanswered = page.locator('.confirm[data-id="approval:s2"]');
    assert.equal(await answered.locator("h3").innerText(), "Solicitud de conexión remota");
    assert.equal(await answered.locator(".desc").innerText(), "Luis solicita conectarse a este equipo. ¿Aceptar?");
    assert.equal(await answered.locator(".tool, dl, pre").count(), 0, "no tool line, no arguments");
    assert.match(await answered.locator(".expiry").innerText(), /^Caduca en [1-3] s$/);
    // An operator's command is a tool card as any other and has no limit.
    const command = page.locator('.confirm[data-id="remote:3"]');
    assert.equal(await command.locator(".tool code").innerText(), "delete_path");
    assert.equal(await command.locator(".expiry").count(), 0);
    await page.screenshot({ path: path.join(artefacts, "connection-request.png"), fullPage: true });

    await answered.getByRole("button", { name: "Aceptar" }).click();
    await page.locator('.confirm.expired[data-id="approval:s2"]').waitFor({ timeout: 10000 });
    assert.equal(await unanswered.locator("button").count(), 0, "an expired request cannot be answered");
    assert.match(await unanswered.innerText(), /caducó/);
    assert.equal(await unanswered.locator(".expiry").count(), 0);
    // The answered one stays answered, the command card waits on.
    assert.equal(await answered.evaluate((n) => n.classList.contains("expired")), false);
    assert.match(await answered.innerText(), /Aceptada/);
    assert.equal(await command.getByRole("button").count(), 2);
    assert.deepEqual(await calls(page, "confirm"), [["approval:s1", true]]);
    await page.screenshot({ path: path.join(artefacts, "connection-request-expired.png"), fullPage: true });

    // Leaving the conversation declines what still waits, not what expired.
    await page.click("#btn-new");
    assert.deepEqual((await calls(page, "confirm")).slice(1).sort(), [["approval:s0", false], ["remote:3", false]]);
  }));

test("leaving a conversation declines every card it removes, operators' cards included", async () => {
  const leaving = [
    ["new conversation", ["new_conversation"], async (page) => page.click("#btn-new")],
    ["resume", ["resume", 4], async (page) => {
      await page.click("#btn-history");
      await push(page, { type: "history", kind: "conversations", items: [{ id: 4, title: "Antigua" }] });
      await page.getByRole("button", { name: /Reanudar: Antigua/ }).click();
    }],
  ];
  for (const [name, [op, ...args], leave] of leaving) {
    await withPage(async (page) => {
      const card = (id, tool_name) => ({ type: "confirm", id, tool_name, description: "d", args: { path: "/tmp/x" } });
      await push(page, card("call_0", "delete_path"), card("call_1", "delete_path"),
        card("remote:2", "delete_path"), card("approval:s9", "Conexión remota"));
      await page.locator('.confirm[data-id="call_0"]').getByRole("button", { name: "Aceptar" }).click();
      await leave(page);
      const seq = (await calls(page)).filter((c) => ["confirm", "new_conversation", "resume"].includes(c.name));
      assert.deepEqual(seq, [
        { name: "confirm", args: ["call_0", true] },
        { name: op, args },
        { name: "confirm", args: ["call_1", false] },
        { name: "confirm", args: ["remote:2", false] },
        { name: "confirm", args: ["approval:s9", false] },
      ], name);
      assert.equal(await page.locator(".confirm").count(), 0, name);
    });
  }
});

test("assistant Markdown is rendered and sanitized", () =>
  withPage(async (page) => {
    await push(page, {
      type: "bubble",
      role: "assistant",
      text:
        "**Hecho**: `ls`\n\n- uno\n- dos\n\n<script>window.__pwned = 1</script>\n" +
        '<img src="x" onerror="window.__pwned = 2">\n\n' +
        '[enlace](https://example.com) [malo](javascript:window.__pwned=3)\n\n' +
        '<a href="#" onclick="window.__pwned = 4">clic</a> <iframe src="https://example.com"></iframe>',
    });
    const b = page.locator(".bubble.assistant .md");
    assert.equal(await b.locator("strong").innerText(), "Hecho");
    assert.equal(await b.locator("code").innerText(), "ls");
    assert.equal(await b.locator("li").count(), 2);
    assert.equal(await b.locator("script, iframe").count(), 0);
    assert.equal(await b.locator("[onerror], [onclick]").count(), 0);
    const link = b.locator('a[href="https://example.com"]');
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.equal(await b.locator('a[href^="javascript"]').count(), 0);
    await b.locator("a", { hasText: "clic" }).click();
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // The user's own text is never interpreted.
    await push(page, { type: "bubble", role: "user", text: "<b>hola</b> **no**" });
    assert.equal(await page.locator(".bubble.user .text").textContent(), "<b>hola</b> **no**");
    assert.equal(await page.locator(".bubble.user b").count(), 0);
    // Nor are the texts of other events.
    await push(
      page,
      { type: "trace", summary: '<img src=x onerror="window.__pwned=5">', scope: "<i>x</i>" },
      { type: "error", message: "<img src=x onerror=\"window.__pwned=6\">" },
      { type: "confirm", id: "<b>", tool_name: "<img src=x onerror=\"window.__pwned=7\">", description: "<i>d</i>", args: { "<k>": "<v>" } },
    );
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator(".note img, .notice img, .confirm img").count(), 0);
  }));

test("composer: Enter sends and shows the text, Shift+Enter breaks the line, Escape stops", () =>
  withPage(async (page) => {
    const box = page.locator("#message");
    await box.fill("");
    await box.pressSequentially("hola");
    await box.press("Shift+Enter");
    await box.pressSequentially("mundo");
    assert.equal(await box.inputValue(), "hola\nmundo");
    await box.press("Enter");
    assert.deepEqual(await calls(page, "send"), [["hola\nmundo"]]);
    assert.equal(await box.inputValue(), "");
    assert.equal(await page.locator(".bubble.user .text").textContent(), "hola\nmundo");
    // Nothing to send: no call.
    await box.press("Enter");
    assert.equal((await calls(page, "send")).length, 1);

    await push(page, { type: "busy", label: "Pensando" });
    assert.equal(await page.locator("#btn-stop").isVisible(), true);
    await box.press("Escape");
    assert.equal((await calls(page, "stop")).length, 1);
    await page.click("#btn-stop");
    assert.equal((await calls(page, "stop")).length, 2);
    await push(page, { type: "bubble", role: "assistant", text: "⏹ Ejecución detenida." }, { type: "busy", label: "" });
    assert.equal(await page.locator("#btn-stop").isHidden(), true);
    // Idle: Escape stops nothing.
    await box.press("Escape");
    assert.equal((await calls(page, "stop")).length, 2);
  }));

test("attachments: picked chips with size, refusals shown, remove by id, pasted image, sent with the text", () =>
  withPage(async (page) => {
    await answer(page, "pick_files", [
      { id: 1, name: "informe.pdf", mime: "application/pdf", size: 2500000, kind: "file" },
      { error: "'enorme.iso' supera el limite de 18 MB" },
      { id: 2, name: "foto.png", mime: "image/png", size: 5120, kind: "image" },
    ]);
    await page.click("#btn-attach");
    await page.locator(".chip").nth(1).waitFor();
    assert.deepEqual(
      await page.locator(".chip").evaluateAll((cs) => cs.map((c) => c.dataset.id)),
      ["1", "2"],
    );
    assert.match(await page.locator(".chip").first().innerText(), /informe\.pdf[\s\S]*2,5 MB/);
    assert.match(await page.locator(".chip").nth(1).innerText(), /foto\.png[\s\S]*5,1 KB/);
    assert.match(await text(page, ".notice.error"), /'enorme\.iso' supera el limite de 18 MB/);

    await page.getByRole("button", { name: "Quitar informe.pdf" }).click();
    assert.deepEqual(await calls(page, "remove_attachment"), [[1]]);
    assert.equal(await page.locator(".chip").count(), 1);

    // Pasting an image hands its data URL to the agent.
    await answer(page, "add_pasted_image", { id: 3, name: "imagen.png", mime: "image/png", size: 68, kind: "image" });
    await page.evaluate(async () => {
      const png = Uint8Array.from(atob(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([png], "", { type: "image/png" }));
      const ev = new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true });
      document.getElementById("message").dispatchEvent(ev);
    });
    await page.locator('.chip[data-id="3"]').waitFor();
    const [[name, dataUrl]] = await calls(page, "add_pasted_image");
    assert.equal(name, "");
    assert.match(dataUrl, /^data:image\/png;base64,iVBORw0KGgo/);

    // A paste the agent could not decode.
    await answer(page, "add_pasted_image", null);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([1, 2])], "x.png", { type: "image/png" }));
      document.getElementById("message").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true }));
    });
    await page.locator(".notice.error", { hasText: "imagen pegada" }).waitFor();

    await page.fill("#message", "mira esto");
    await page.press("#message", "Enter");
    assert.deepEqual(await calls(page, "send"), [["mira esto"]]);
    assert.equal(await page.locator(".chip").count(), 0, "sent attachments leave the composer");
    assert.match(await text(page, ".bubble.user"), /foto\.png[\s\S]*imagen\.png/);
  }));

test("history: conversations resume on click, actions listed, Escape closes", () =>
  withPage(async (page) => {
    await page.click("#btn-history");
    assert.deepEqual(await calls(page, "history"), [["conversations"]]);
    assert.equal(await page.locator("#history").isVisible(), true);
    await push(page, {
      type: "history",
      kind: "conversations",
      items: [
        { id: 12, title: "La impresora no imprime", created_at: "2026-01-02T10:00:00Z" },
        { id: 9, title: null, created_at: null },
      ],
    });
    assert.equal(await page.locator("#history-list .history-item").count(), 2);
    assert.match(await text(page, "#history-list"), /La impresora no imprime/);
    assert.match(await text(page, "#history-list"), /Conversación 9/);

    await page.getByRole("tab", { name: "Mis acciones" }).click();
    assert.deepEqual((await calls(page, "history"))[1], ["actions"]);
    await push(page, {
      type: "history",
      kind: "actions",
      items: [{ tool_name: "list_processes", success: true, created_at: "2026-01-02T10:01:00Z" }],
    });
    assert.match(await text(page, "#history-list"), /list_processes[\s\S]*completada/);
    // A late answer of the other tab does not replace what is shown.
    await push(page, { type: "history", kind: "conversations", items: [{ id: 1, title: "tarde" }] });
    assert.doesNotMatch(await text(page, "#history-list"), /tarde/);

    await page.getByRole("tab", { name: "Conversaciones" }).click();
    await push(page, { type: "history", kind: "conversations", items: [{ id: 12, title: "La impresora no imprime" }] });
    await push(page, { type: "bubble", role: "assistant", text: "viejo" });
    await page.getByRole("button", { name: /Reanudar: La impresora/ }).click();
    assert.deepEqual(await calls(page, "resume"), [[12]]);
    assert.equal(await page.locator("#history").isHidden(), true);
    assert.equal(await page.locator(".bubble").count(), 0, "the chat is cleared for the resumed messages");

    await page.click("#btn-history");
    // Tab cycles inside the open panel.
    for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.getElementById("history").contains(document.activeElement)), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#history").isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "btn-history");
  }));

test("works at 420 × 560 and larger: nothing overflows, controls labelled; screenshots", async () => {
  for (const [w, h] of [[420, 560], [500, 780], [1000, 760]]) {
    await withPage(async (page) => {
      await push(
        page,
        { type: "ready", version: VERSION, auto_mode: false, unattended: false, agent_mode: "support" },
        { type: "usage", used: 48210, limit: 200000 },
        { type: "bubble", role: "assistant", text: "Hola ana@example.com. Soy tu asistente. ¿Que necesitas?" },
        { type: "bubble", role: "user", text: "El ordenador va muy lento desde ayer" },
        { type: "plan", tasks: [{ title: "Ver qué procesos consumen más", status: "done" }, { title: "Proponer una solución", status: "in_progress" }] },
        { type: "trace", summary: "Consultando los procesos del sistema", scope: "agent" },
        { type: "bubble", role: "assistant", text: "He visto que **Chrome** usa el 70 % de la memoria:\n\n| Proceso | Memoria |\n|---|---|\n| chrome | 3,1 GB |\n| code | 900 MB |" },
        {
          type: "confirm", id: "c9", tool_name: "execute_shell_command", description: "Ejecuta un comando de shell",
          args: { shell: "bash", command: "pkill -f 'chrome --type=renderer' && free -h", purpose: "Cerrar las pestañas bloqueadas de Chrome", elevate: false },
        },
        { type: "busy", label: "Pensando" },
      );
      await answer(page, "pick_files", [{ id: 1, name: "captura-de-pantalla-larga-del-error.png", mime: "image/png", size: 482113, kind: "image" }]);
      await page.click("#btn-attach");
      await page.locator(".chip").waitFor();
      const m = await page.evaluate(() => ({
        sw: document.documentElement.scrollWidth,
        cw: document.documentElement.clientWidth,
        composer: document.getElementById("composer").getBoundingClientRect().bottom,
        send: document.getElementById("btn-send").getBoundingClientRect().right,
        vh: window.innerHeight,
        unlabeled: [...document.querySelectorAll("button, input, textarea")].filter((e) => {
          const name = e.getAttribute("aria-label") || e.getAttribute("aria-labelledby") || e.textContent.trim() ||
            (e.id && document.querySelector(`label[for="${e.id}"]`));
          return !name;
        }).map((e) => e.outerHTML.slice(0, 60)),
      }));
      assert.ok(m.sw <= m.cw, `horizontal overflow at ${w}×${h}: ${m.sw} > ${m.cw}`);
      assert.ok(m.composer <= m.vh + 0.5, `composer cut off at ${w}×${h}`);
      assert.ok(m.send <= w, `send button cut off at ${w}×${h}`);
      assert.deepEqual(m.unlabeled, []);
      await page.screenshot({ path: path.join(artefacts, `page-${w}x${h}.png`) });
      if (w === 420) {
        await push(page, { type: "need_login" });
        await push(page, { type: "login_error", message: "Credenciales invalidas" });
        await page.screenshot({ path: path.join(artefacts, `login-${w}x${h}.png`) });
      }
    }, { width: w, height: h });
  }
});
