// The operator console: signs in (or takes the token the agent put in the address), lists the
// machines with their online state from the backend's event stream, dispatches tools and asks
// for connections. Everything the backend or a machine sends is shown as text, never as HTML.
//
// Screen hook: when a connection request is accepted the console calls
//   window.RadadUVConsole.attachScreen(session, element)
// with the session ({session_id, machine_id, operator, state}) and the empty #screen element,
// and window.RadadUVConsole.detachScreen(session, element) when the session ends. Both do
// nothing here; screen.js replaces them with the live view.
"use strict";

window.RadadUVConsole = {
  attachScreen(session, element) {},
  detachScreen(session, element) {},
};

const $ = (id) => document.getElementById(id);

const COMMAND_STATES = { sent: "enviado", done: "completado", failed: "fallido" };
const SESSION_STATES = {
  pending: "esperando respuesta…",
  accepted: "aceptada",
  refused: "rechazada",
  unanswered: "sin respuesta",
  stopped: "finalizada",
};

const state = {
  token: null,
  machines: new Map(),
  commands: new Map(),
  sessions: new Map(),
  catalogue: [],
  selected: null,
  events: null, // AbortController of the event stream
};

class ApiError extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

async function api(path, { method = "GET", body, token = state.token } = {}) {
  const headers = {};
  if (token) headers.Authorization = "Bearer " + token;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "omit",
      cache: "no-store",
    });
  } catch (e) {
    throw new ApiError(0, "No se puede contactar con el servidor");
  }
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (!res.ok) {
    const text = data && typeof data.detail === "string" ? data.detail : "Error " + res.status;
    throw new ApiError(res.status, text);
  }
  return data;
}

function fold(text) {
  return String(text).normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
}

function machineName(m) {
  return m.hostname || m.machine_id;
}

// ---- metrics as the machine last reported them ----------------------------------------

function number(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function percent(v) {
  const n = number(v);
  return n === null ? "—" : n.toLocaleString("es-ES", { maximumFractionDigits: 1 }) + " %";
}

function uptime(v) {
  const s = number(v);
  if (s === null || s < 0) return "—";
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

function reportedAt(m) {
  const at = number(m.metrics_at);
  return at === null
    ? "nunca"
    : new Date(at * 1000).toLocaleString("es-ES", { dateStyle: "short", timeStyle: "medium" });
}

function metricsOf(m) {
  return m.metrics && typeof m.metrics === "object" && !Array.isArray(m.metrics) ? m.metrics : null;
}

function metricsLine(m) {
  const x = metricsOf(m);
  if (!x) return "Sin métricas todavía";
  const parts = [`CPU ${percent(x.cpu_pct)}`, `memoria ${percent(x.ram_pct)}`];
  if ("disk_pct" in x) parts.push(`disco ${percent(x.disk_pct)}`);
  if ("uptime_s" in x) parts.push(`en marcha ${uptime(x.uptime_s)}`);
  if (typeof x.av_enabled === "boolean") parts.push(x.av_enabled ? "antivirus activo" : "sin antivirus activo");
  return `Métricas de ${reportedAt(m)}: ${parts.join(" · ")}`;
}

// The tags of a machine's state: connected or not, and reached unattended.
function stateTags(m) {
  const st = document.createElement("span");
  st.className = "state" + (m.online ? " online" : "");
  st.textContent = m.online ? "conectado" : "desconectado";
  if (!(m.online && m.unattended)) return [st];
  const un = document.createElement("span");
  un.className = "state unattended";
  un.textContent = "desatendido";
  un.title = "Conectado con el token del equipo, sin nadie en la sesión";
  return [st, un];
}

// ---- sign-in --------------------------------------------------------------------------

function showLogin(message) {
  stopEvents();
  state.token = null;
  $("app").hidden = true;
  $("logout").hidden = true;
  $("operator").textContent = "";
  $("link").textContent = "";
  $("login").hidden = false;
  $("login-error").textContent = message || "";
  $("email").focus();
}

async function onLogin(ev) {
  ev.preventDefault();
  const email = $("email").value.trim();
  const password = $("password").value;
  if (!email || !password) {
    $("login-error").textContent = "Escribe el correo y la contraseña";
    return;
  }
  $("login-button").disabled = true;
  $("login-error").textContent = "";
  try {
    const r = await api("/v1/console/login", { method: "POST", body: { email, password }, token: null });
    $("password").value = "";
    await begin(r.access_token);
  } catch (e) {
    $("login-error").textContent = e.message;
  } finally {
    $("login-button").disabled = false;
  }
}

async function begin(token) {
  state.token = token;
  let me;
  try {
    me = await api("/v1/console/me");
    state.catalogue = await api("/v1/console/catalogue");
    const machines = await api("/v1/console/machines");
    state.machines.clear();
    for (const m of machines) state.machines.set(m.machine_id, m);
  } catch (e) {
    showLogin(e.status === 401 || e.status === 403 ? "La sesión no es válida; entra de nuevo" : e.message);
    return;
  }
  $("login").hidden = true;
  $("app").hidden = false;
  $("logout").hidden = false;
  $("operator").textContent = me.email;
  renderTools();
  if (state.preselect && state.machines.has(state.preselect)) state.selected = state.preselect;
  renderMachines();
  renderSelected();
  startEvents();
}

// ---- the event stream -----------------------------------------------------------------

function stopEvents() {
  if (state.events) state.events.abort();
  state.events = null;
}

function startEvents() {
  stopEvents();
  const ctl = new AbortController();
  state.events = ctl;
  readEvents(ctl).catch(() => {});
}

async function readEvents(ctl) {
  while (!ctl.signal.aborted) {
    try {
      const res = await fetch("/v1/console/events", {
        headers: { Authorization: "Bearer " + state.token },
        signal: ctl.signal,
        cache: "no-store",
        credentials: "omit",
      });
      if (res.status === 401 || res.status === 403) {
        showLogin("La sesión no es válida; entra de nuevo");
        return;
      }
      if (!res.ok || !res.body) throw new Error("status " + res.status);
      $("link").textContent = "";
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true }).replace(/\r\n?/g, "\n");
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block
            .split("\n")
            .filter((l) => l.startsWith("data:"))
            .map((l) => l.slice(5).replace(/^ /, ""))
            .join("\n");
          if (!data) continue;
          let event;
          try {
            event = JSON.parse(data);
          } catch (e) {
            continue;
          }
          if (event && typeof event === "object") onEvent(event);
        }
      }
    } catch (e) {
      if (ctl.signal.aborted) return;
    }
    if (ctl.signal.aborted) return;
    $("link").textContent = "Reconectando…";
    await new Promise((r) => setTimeout(r, 2000));
  }
}

function onEvent(ev) {
  if (ev.type === "machine" && typeof ev.machine_id === "string") {
    const old = state.machines.get(ev.machine_id) || {};
    state.machines.set(ev.machine_id, { ...old, ...ev });
    renderMachines();
    if (ev.machine_id === state.selected) renderSelected();
  } else if (ev.type === "command" && typeof ev.command_id === "string") {
    state.commands.set(ev.command_id, ev);
    if (ev.machine_id === state.selected) renderCommands();
  } else if (ev.type === "session" && typeof ev.session_id === "string") {
    const before = state.sessions.get(ev.session_id);
    state.sessions.set(ev.session_id, ev);
    if (ev.state === "accepted" && (!before || before.state !== "accepted"))
      window.RadadUVConsole.attachScreen(ev, $("screen"));
    if (ev.state === "stopped" && before && before.state === "accepted")
      window.RadadUVConsole.detachScreen(ev, $("screen"));
    if (ev.machine_id === state.selected) renderSession();
  }
}

// ---- rendering ------------------------------------------------------------------------

function renderMachines() {
  const list = $("machines");
  list.replaceChildren();
  $("no-machines").hidden = state.machines.size > 0;
  for (const m of state.machines.values()) {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    b.dataset.machine = m.machine_id;
    b.setAttribute("aria-current", String(m.machine_id === state.selected));
    const name = document.createElement("span");
    name.textContent = machineName(m);
    const tags = document.createElement("span");
    tags.className = "tags";
    tags.append(...stateTags(m));
    b.append(name, tags);
    b.addEventListener("click", () => pick(m.machine_id));
    li.append(b);
    list.append(li);
  }
  renderOverview();
}

function pick(machineId) {
  state.selected = machineId;
  renderMachines();
  renderSelected();
}

// Every machine of the list, online or not, with its last metrics; each value as text.
function renderOverview() {
  const rows = $("overview-rows");
  rows.replaceChildren();
  for (const m of state.machines.values()) {
    const tr = document.createElement("tr");
    tr.dataset.machine = m.machine_id;
    const x = metricsOf(m) || {};
    const cell = (text, cls) => {
      const td = document.createElement("td");
      if (cls) td.className = cls;
      td.textContent = text;
      tr.append(td);
      return td;
    };
    const name = cell(machineName(m));
    name.title = m.machine_id;
    const st = document.createElement("td");
    st.className = "tags";
    st.append(...stateTags(m));
    tr.append(st);
    cell(m.os || "—");
    cell(m.owner || "—", "owner");
    cell(percent(x.cpu_pct), "num");
    cell(percent(x.ram_pct), "num");
    cell(percent(x.disk_pct), "num");
    cell(uptime(x.uptime_s), "num");
    cell(metricsOf(m) ? reportedAt(m) : "nunca");
    tr.addEventListener("click", () => pick(m.machine_id));
    rows.append(tr);
  }
}

function selectedMachine() {
  return state.selected ? state.machines.get(state.selected) : null;
}

function renderSelected() {
  const m = selectedMachine();
  $("overview").hidden = !!m;
  $("machine-panel").hidden = !m;
  if (!m) return;
  $("machine-name").textContent = machineName(m);
  $("machine-state").textContent = m.online ? "conectado" : "desconectado";
  $("machine-state").className = "state" + (m.online ? " online" : "");
  const info = [m.machine_id, m.os, m.owner].filter((x) => x);
  if (m.online && m.unattended) info.push("desatendido");
  $("machine-info").textContent = info.join(" · ");
  $("machine-metrics").textContent = metricsLine(m);
  updateButtons();
  renderCommands();
  renderSession();
}

function currentTool() {
  const name = $("tool").value;
  return state.catalogue.find((t) => t.name === name) || null;
}

function renderTools() {
  const q = fold($("tool-search").value.trim());
  const select = $("tool");
  const keep = select.value;
  select.replaceChildren();
  for (const t of state.catalogue) {
    if (q && !fold(t.name).includes(q) && !fold(t.description).includes(q)) continue;
    const o = document.createElement("option");
    o.value = t.name;
    o.textContent = t.name;
    o.title = t.description;
    select.append(o);
  }
  if ([...select.options].some((o) => o.value === keep)) select.value = keep;
  onToolPicked();
}

function onToolPicked() {
  const t = currentTool();
  $("tool-description").textContent = t ? t.description : "Elige una herramienta.";
  if (t) $("confirm").checked = !!t.requires_confirmation;
  updateButtons();
}

function updateButtons() {
  const m = selectedMachine();
  const online = !!(m && m.online);
  $("run").disabled = !online || !currentTool();
  $("connect").disabled = !online;
  const s = activeSession();
  $("end").disabled = !s || (s.state !== "accepted" && s.state !== "pending");
}

// A result's "_image" as a picture: PNG only, and only well-formed Base64.
function resultPicture(result) {
  if (!result || typeof result !== "object" || result._mime !== "image/png") return null;
  const data = result._image;
  if (typeof data !== "string" || !data || !/^[A-Za-z0-9+/]+={0,2}$/.test(data)) return null;
  const img = document.createElement("img");
  img.className = "result-image";
  img.alt = "Imagen del resultado";
  img.src = "data:image/png;base64," + data;
  return img;
}

function renderCommands() {
  const list = $("commands");
  list.replaceChildren();
  const mine = [...state.commands.values()].filter((c) => c.machine_id === state.selected).reverse();
  for (const c of mine) {
    const li = document.createElement("li");
    li.dataset.command = c.command_id;
    const head = document.createElement("div");
    const name = document.createElement("strong");
    name.textContent = c.tool_name;
    const st = document.createElement("span");
    st.className = "state command-state" + (c.state === "failed" ? " failed" : c.state === "done" ? " online" : "");
    st.textContent = COMMAND_STATES[c.state] || String(c.state);
    head.append(name, " ", st);
    li.append(head);
    if (c.result && typeof c.result === "object") {
      const pre = document.createElement("pre");
      pre.className = "result";
      const r = c.result;
      let shown = r.success ? r.result : r.error !== undefined ? r.error : r;
      const picture = resultPicture(shown);
      if (picture) {
        // The picture is shown as one; its Base64 would fill the page.
        shown = { ...shown, _image: "(imagen PNG mostrada abajo)" };
      } else if (shown && typeof shown === "object" && typeof shown._image === "string") {
        shown = { ...shown, _image: "(imagen no mostrada)" };
      }
      pre.textContent = typeof shown === "string" ? shown : JSON.stringify(shown, null, 2);
      li.append(pre);
      if (picture) li.append(picture);
    }
    list.append(li);
  }
}

function activeSession() {
  let last = null;
  for (const s of state.sessions.values()) if (s.machine_id === state.selected) last = s;
  return last;
}

function renderSession() {
  const s = activeSession();
  const el = $("session-state");
  el.textContent = s ? SESSION_STATES[s.state] || String(s.state) : "";
  el.className = "state " + (s ? s.state : "");
  updateButtons();
}

// ---- actions --------------------------------------------------------------------------

function parseArgs(text) {
  let value;
  try {
    value = JSON.parse(text.trim() === "" ? "{}" : text);
  } catch (e) {
    return null;
  }
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
}

async function onRun() {
  const m = selectedMachine();
  const t = currentTool();
  $("run-error").textContent = "";
  if (!m || !t) return;
  const args = parseArgs($("args").value);
  if (!args) {
    $("run-error").textContent = "Los argumentos deben ser un objeto JSON";
    return;
  }
  try {
    const c = await api(`/v1/console/machines/${encodeURIComponent(m.machine_id)}/commands`, {
      method: "POST",
      body: { tool_name: t.name, args, requires_confirm: $("confirm").checked },
    });
    // The event stream may already have brought a later state.
    if (!state.commands.has(c.command_id)) state.commands.set(c.command_id, c);
    renderCommands();
  } catch (e) {
    $("run-error").textContent = e.message;
  }
}

async function onConnect() {
  const m = selectedMachine();
  $("session-error").textContent = "";
  if (!m) return;
  try {
    const s = await api(`/v1/console/machines/${encodeURIComponent(m.machine_id)}/sessions`, { method: "POST" });
    if (!state.sessions.has(s.session_id)) state.sessions.set(s.session_id, s);
    renderSession();
  } catch (e) {
    $("session-error").textContent = e.message;
  }
}

async function onEnd() {
  const s = activeSession();
  $("session-error").textContent = "";
  if (!s) return;
  try {
    const r = await api(`/v1/console/sessions/${encodeURIComponent(s.session_id)}/stop`, { method: "POST" });
    onEvent(r);
  } catch (e) {
    $("session-error").textContent = e.message;
  }
}

function init() {
  $("login-form").addEventListener("submit", onLogin);
  $("logout").addEventListener("click", () => showLogin(""));
  $("show-overview").addEventListener("click", () => pick(null));
  $("tool-search").addEventListener("input", renderTools);
  $("tool").addEventListener("change", onToolPicked);
  $("run").addEventListener("click", onRun);
  $("connect").addEventListener("click", onConnect);
  $("end").addEventListener("click", onEnd);

  // The agent opens /remote?token=…&viewer=1&self=<machine>: the token leaves the address
  // bar (and the history) before anything else happens.
  const params = new URLSearchParams(location.search);
  const token = params.get("token");
  state.preselect = params.get("self");
  if (token !== null) {
    params.delete("token");
    const rest = params.toString();
    history.replaceState(null, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
  }
  if (token) begin(token);
  else showLogin("");
}

init();
