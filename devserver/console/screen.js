// The live view of an accepted session in the screen panel: the machine's latest frame on a
// canvas, its monitors, remote control, Ctrl+Alt+Supr, the clipboard both ways and files both
// ways. It fills the hooks that console.js calls and uses its `api` and `state`.
//
// Pointer positions are fractions of the drawn image. A click goes as one "click" (a down and
// an up would be applied 0.3 s apart and break double clicks); a drag as "down", moves and
// "up", the moves coalesced to one per 150 ms (the agent applies about six a second).
"use strict";

(() => {
  const MOVE_PERIOD_MS = 150;
  const DRAG_THRESHOLD_PX = 4;
  const KEYS = {
    Enter: "enter", Tab: "tab", Backspace: "backspace", Delete: "delete", Escape: "escape",
    ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right", Home: "home",
    End: "end", PageUp: "pageup", PageDown: "pagedown", Insert: "insert", " ": "space",
    Control: "ctrl", Alt: "alt", Shift: "shift", Meta: "win", CapsLock: "capslock",
  };
  const MODIFIERS = new Set(["Control", "Alt", "Shift", "Meta", "AltGraph", "CapsLock"]);
  const BUTTONS = ["left", "middle", "right"];

  function el(tag, attrs = {}, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function keyName(key) {
    if (KEYS[key]) return KEYS[key];
    if (/^F([1-9]|1[0-2])$/.test(key)) return key.toLowerCase();
    if ([...key].length === 1) return key.toLowerCase();
    return null;
  }

  class LiveScreen {
    constructor(session, root) {
      this.session = session;
      this.root = root;
      this.urls = [];
      this.pendingFrame = null;
      this.decoding = false;
      this.drag = null;
      this.moveTimer = null;
      this.lastMoveAt = 0;
      this.closed = false;
      this.build();
      this.open();
    }

    build() {
      const r = this.root;
      r.replaceChildren();
      r.classList.add("live");
      const bar = el("div", { class: "screen-bar" });
      this.monitor = el("select", { id: "screen-monitor", "aria-label": "Monitor" });
      this.monitor.disabled = true;
      this.monitor.append(el("option", { value: "" }, "Monitores…"));
      this.control = el("input", { id: "screen-control", type: "checkbox" });
      const controlLabel = el("label", { class: "inline" });
      controlLabel.append(this.control, " Control remoto");
      this.cad = el("button", { id: "screen-cad", type: "button" }, "Ctrl+Alt+Supr");
      bar.append(this.monitor, controlLabel, this.cad);

      this.status = el("p", { id: "screen-status", class: "muted", role: "status" }, "Conectando…");
      this.canvas = el("canvas", { id: "screen-canvas", tabindex: "0", width: "0", height: "0",
        "aria-label": "Pantalla remota" });

      const tools = el("div", { class: "screen-tools" });
      const clip = el("div");
      this.clipText = el("textarea", { id: "screen-clip-text", rows: "2",
        "aria-label": "Texto para el portapapeles del equipo" });
      this.clipSend = el("button", { id: "screen-clip-send", type: "button" }, "Enviar al portapapeles");
      this.clipGet = el("button", { id: "screen-clip-get", type: "button" }, "Leer portapapeles");
      this.clipShown = el("pre", { id: "screen-clip", "aria-label": "Portapapeles del equipo" });
      clip.append(el("h4", {}, "Portapapeles"), this.clipText, this.clipSend, this.clipGet, this.clipShown);
      const files = el("div");
      this.file = el("input", { id: "screen-file", type: "file", "aria-label": "Archivo para el equipo" });
      this.fileSend = el("button", { id: "screen-file-send", type: "button" }, "Enviar archivo");
      this.fetchPath = el("input", { id: "screen-fetch-path", type: "text",
        placeholder: "Ruta en el equipo", "aria-label": "Ruta del archivo en el equipo" });
      this.fetchButton = el("button", { id: "screen-fetch", type: "button" }, "Traer archivo");
      this.outcomes = el("ul", { id: "screen-files" });
      files.append(el("h4", {}, "Archivos"), this.file, this.fileSend, this.fetchPath,
        this.fetchButton, this.outcomes);
      tools.append(clip, files);
      r.append(bar, this.status, this.canvas, tools);

      this.monitor.addEventListener("change", () =>
        this.send({ type: "set_monitor", monitor: Number(this.monitor.value) }));
      this.control.addEventListener("change", () =>
        this.send({ type: "control", on: this.control.checked }));
      this.cad.addEventListener("click", () => this.send({ type: "ctrl_alt_del" }));
      this.clipSend.addEventListener("click", () =>
        this.send({ type: "clipboard_set", text: this.clipText.value }));
      this.clipGet.addEventListener("click", () => this.send({ type: "clipboard_get" }));
      this.fileSend.addEventListener("click", () => this.sendFile());
      this.fetchButton.addEventListener("click", () => this.fetchFile());
      this.bindPointer();
      this.bindKeys();
    }

    async open() {
      let ticket;
      try {
        const r = await api(`/v1/console/sessions/${encodeURIComponent(this.session.session_id)}/viewer`,
          { method: "POST" });
        ticket = r.ticket;
      } catch (e) {
        this.say(e.message, true);
        return;
      }
      if (this.closed) return;
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      this.ws = new WebSocket(`${scheme}//${location.host}/v1/console/screen?ticket=${encodeURIComponent(ticket)}`);
      this.ws.binaryType = "blob";
      this.ws.onmessage = (m) => (typeof m.data === "string" ? this.onText(m.data) : this.onFrame(m.data));
      this.ws.onclose = () => {
        if (!this.closed) this.say("Conexión con la pantalla perdida", true);
      };
    }

    close() {
      this.closed = true;
      if (this.ws) this.ws.close();
      clearTimeout(this.moveTimer);
      for (const u of this.urls) URL.revokeObjectURL(u);
      this.urls = [];
      this.root.classList.remove("live");
      this.root.replaceChildren(el("p", { class: "muted" }, "Sin imagen"));
    }

    say(text, error = false) {
      this.status.textContent = text;
      this.status.className = error ? "error" : "muted";
    }

    send(message) {
      if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
    }

    // Only the newest frame is decoded: one that arrives while another decodes replaces the
    // one waiting, so a slow page skips frames instead of falling behind.
    onFrame(blob) {
      if (this.decoding) {
        this.pendingFrame = blob;
        return;
      }
      this.decoding = true;
      createImageBitmap(blob)
        .then((bmp) => {
          if (this.closed) return;
          if (this.canvas.width !== bmp.width || this.canvas.height !== bmp.height) {
            this.canvas.width = bmp.width;
            this.canvas.height = bmp.height;
          }
          this.canvas.getContext("2d").drawImage(bmp, 0, 0);
          bmp.close();
          this.canvas.dataset.frames = String(Number(this.canvas.dataset.frames || 0) + 1);
          if (this.status.textContent === "Conectando…" || this.status.textContent.startsWith("Esperando"))
            this.say("");
        })
        .catch(() => {})
        .finally(() => {
          this.decoding = false;
          const next = this.pendingFrame;
          this.pendingFrame = null;
          if (next && !this.closed) this.onFrame(next);
        });
    }

    onText(text) {
      let m;
      try {
        m = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (!m || typeof m !== "object") return;
      if (m.type === "stream") {
        if (!m.connected) this.say("Esperando la imagen del equipo…");
      } else if (m.type === "monitors") {
        this.showMonitors(m);
      } else if (m.type === "clipboard") {
        this.clipShown.textContent = typeof m.text === "string" ? m.text : "";
      } else if (m.type === "file_done") {
        this.outcome(`Guardado en el equipo: ${m.dir}/${m.name}`);
      } else if (m.type === "file_error") {
        this.outcome(`Error en el equipo: ${m.message}`, true);
      } else if (m.type === "upload") {
        this.offerUpload(m);
      } else if (m.type === "error") {
        this.say(String(m.message), true);
      }
    }

    showMonitors(m) {
      const list = Array.isArray(m.monitors) ? m.monitors : [];
      const current = Number(m.current);
      this.monitor.replaceChildren();
      for (const mon of list) {
        const o = el("option", { value: String(mon.index) },
          `Monitor ${mon.index} (${mon.width}×${mon.height})`);
        this.monitor.append(o);
      }
      // The agent reports the monitor asked for even when it does not exist (it then
      // streams the first): say so instead of selecting another one silently.
      if (Number.isInteger(current) && !list.some((mon) => mon.index === current)) {
        this.monitor.append(el("option", { value: String(current) },
          `Monitor ${current} (no existe; se ve el 1)`));
      }
      this.monitor.value = String(current);
      this.monitor.disabled = list.length === 0;
    }

    outcome(text, error = false) {
      const li = el("li", error ? { class: "error" } : {}, text);
      this.outcomes.prepend(li);
      return li;
    }

    async offerUpload(m) {
      const li = this.outcome(`Recibido del equipo: ${m.name} (${m.size} bytes)`);
      try {
        const res = await fetch(`/v1/console/uploads/${encodeURIComponent(m.token)}`, {
          headers: { Authorization: "Bearer " + state.token }, credentials: "omit", cache: "no-store",
        });
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const url = URL.createObjectURL(await res.blob());
        this.urls.push(url);
        const a = el("a", { href: url, download: m.name || "archivo", class: "download" }, `Descargar ${m.name}`);
        li.append(" ", a);
      } catch (e) {
        li.append(` — no se pudo descargar (${e.message})`);
        li.className = "error";
      }
    }

    async sendFile() {
      const f = this.file.files && this.file.files[0];
      if (!f) {
        this.outcome("Elige un archivo", true);
        return;
      }
      try {
        const res = await fetch(`/v1/console/sessions/${encodeURIComponent(this.session.session_id)}/files?name=${encodeURIComponent(f.name)}`, {
          method: "POST", body: f, credentials: "omit", cache: "no-store",
          headers: { Authorization: "Bearer " + state.token, "Content-Type": "application/octet-stream" },
        });
        const body = await res.json().catch(() => ({}));
        if (!res.ok) throw new Error(body.detail || `HTTP ${res.status}`);
        this.outcome(`Enviando ${f.name} al equipo…`);
      } catch (e) {
        this.outcome(`No se pudo enviar ${f.name}: ${e.message}`, true);
      }
    }

    async fetchFile() {
      const path = this.fetchPath.value.trim();
      if (!path) {
        this.outcome("Escribe la ruta del archivo en el equipo", true);
        return;
      }
      try {
        await api(`/v1/console/sessions/${encodeURIComponent(this.session.session_id)}/fetch`,
          { method: "POST", body: { path } });
        this.outcome(`Pidiendo ${path} al equipo…`);
      } catch (e) {
        this.outcome(`No se pudo pedir ${path}: ${e.message}`, true);
      }
    }

    // ---- pointer and keys ---------------------------------------------------------------

    where(e) {
      const r = this.canvas.getBoundingClientRect();
      const clamp = (v) => Math.min(1, Math.max(0, v));
      return { nx: clamp((e.clientX - r.left) / r.width), ny: clamp((e.clientY - r.top) / r.height) };
    }

    input(event) {
      if (this.control.checked) this.send({ type: "input", ...event });
    }

    flushMove() {
      clearTimeout(this.moveTimer);
      this.moveTimer = null;
      if (this.drag && this.drag.pending) {
        this.input({ kind: "move", ...this.drag.pending });
        this.drag.pending = null;
        this.lastMoveAt = performance.now();
      }
    }

    bindPointer() {
      const c = this.canvas;
      c.addEventListener("contextmenu", (e) => e.preventDefault());
      c.addEventListener("pointerdown", (e) => {
        if (!c.width) return;
        e.preventDefault();
        c.focus();
        c.setPointerCapture(e.pointerId);
        this.drag = { x: e.clientX, y: e.clientY, at: this.where(e), button: BUTTONS[e.button] || "left",
          moving: false, pending: null };
      });
      c.addEventListener("pointermove", (e) => {
        const d = this.drag;
        if (!d) return;
        if (!d.moving) {
          if (Math.hypot(e.clientX - d.x, e.clientY - d.y) < DRAG_THRESHOLD_PX) return;
          d.moving = true;
          this.input({ kind: "down", ...d.at, button: d.button });
        }
        d.pending = this.where(e);
        const wait = this.lastMoveAt + MOVE_PERIOD_MS - performance.now();
        if (wait <= 0) this.flushMove();
        else if (!this.moveTimer) this.moveTimer = setTimeout(() => this.flushMove(), wait);
      });
      const end = (e) => {
        const d = this.drag;
        if (!d) return;
        this.drag = null;
        clearTimeout(this.moveTimer);
        this.moveTimer = null;
        const at = this.where(e);
        if (d.moving) this.input({ kind: "up", ...at, button: d.button });
        else this.input({ kind: "click", ...d.at, button: d.button });
      };
      c.addEventListener("pointerup", end);
      c.addEventListener("pointercancel", () => {
        this.drag = null;
        clearTimeout(this.moveTimer);
      });
      c.addEventListener("wheel", (e) => {
        e.preventDefault();
        if (!e.deltaY) return;
        const steps = Math.min(10, Math.max(1, Math.round(Math.abs(e.deltaY) / 100)));
        this.input({ kind: "scroll", dy: e.deltaY < 0 ? steps : -steps });
      }, { passive: false });
    }

    bindKeys() {
      this.canvas.addEventListener("keydown", (e) => {
        if (MODIFIERS.has(e.key) || e.isComposing) return;
        // AltGr arrives as Ctrl+Alt on Windows: "@" on a Spanish keyboard is text, not a chord.
        const altGr = e.getModifierState("AltGraph");
        const chord = (e.ctrlKey || e.altKey || e.metaKey) && !altGr;
        if (!chord && [...e.key].length === 1) {
          e.preventDefault();
          this.input({ kind: "key", text: e.key });
          return;
        }
        const key = keyName(e.key);
        if (!key) return;
        e.preventDefault();
        const mods = [];
        if (e.ctrlKey) mods.push("ctrl");
        if (e.altKey) mods.push("alt");
        if (e.shiftKey) mods.push("shift");
        if (e.metaKey) mods.push("win");
        this.input(mods.length ? { kind: "key", key, mods } : { kind: "key", key });
      });
    }
  }

  let live = null;
  window.RadadUVConsole.attachScreen = (session, element) => {
    if (live) live.close();
    live = new LiveScreen(session, element);
  };
  window.RadadUVConsole.detachScreen = (session, element) => {
    if (live && live.session.session_id === session.session_id) {
      live.close();
      live = null;
    }
  };
})();
