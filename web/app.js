/* The page of the RadadUV window: a support chat that talks to the agent's controller.
 * The host gives us the controller either through Qt's web channel (the desktop window) or as a
 * plain object `window.radaduvBridge` whose methods may return values or promises (other hosts).
 * The controller answers through `window.onPyEvent(event)`. */
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  };

  // ---------------------------------------------------------------- bridge
  let api = null;
  const early = [];
  const RETURNS_JSON = new Set(["pick_files", "add_pasted_image"]);

  function call(name, ...args) {
    if (!api) {
      return new Promise((resolve) => early.push({ name, args, resolve }));
    }
    const fn = api[name];
    if (typeof fn !== "function") {
      console.warn("operation not offered by the host: " + name);
      return Promise.resolve(null);
    }
    if (api.__qt) {
      // Qt's web channel hands the return value to a trailing callback; values come as JSON
      // text so that their members keep the agent's order.
      return new Promise((resolve) =>
        fn.call(api, ...args, (r) => {
          if (typeof r === "string" && RETURNS_JSON.has(name)) {
            try {
              r = JSON.parse(r);
            } catch (e) {
              r = null;
            }
          }
          resolve(r);
        }),
      );
    }
    try {
      return Promise.resolve(fn.apply(api, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function connected(obj) {
    api = obj;
    while (early.length) {
      const c = early.shift();
      call(c.name, ...c.args).then(c.resolve);
    }
    call("frontend_ready");
  }

  function connect() {
    if (window.qt && window.qt.webChannelTransport && typeof QWebChannel === "function") {
      new QWebChannel(window.qt.webChannelTransport, (channel) => {
        const o = channel.objects.api;
        o.__qt = true;
        connected(o);
      });
    } else if (window.radaduvBridge) {
      connected(window.radaduvBridge);
    } else {
      console.warn("no bridge to the agent");
    }
  }

  // ---------------------------------------------------------------- markdown
  const hasMd = typeof window.marked !== "undefined" && typeof window.DOMPurify !== "undefined";
  if (hasMd) {
    window.DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A") {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      }
    });
  }

  function renderMarkdown(target, text) {
    if (!hasMd) {
      target.textContent = text;
      target.style.whiteSpace = "pre-wrap";
      return;
    }
    const html = window.marked.parse(String(text), { gfm: true, breaks: true, async: false });
    target.innerHTML = window.DOMPurify.sanitize(html, {
      USE_PROFILES: { html: true },
      FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe"],
      FORBID_ATTR: ["style"],
    });
  }

  const ICONS = {
    file: "M7 3h7l5 5v13H7zM14 3v5h5",
    image: "M4 5h16v14H4zM4 16l5-5 4 4 3-3 4 4M15 9.5a1.5 1.5 0 1 0 0-.01",
  };
  function icon(name) {
    const NS = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("class", "icon");
    const p = document.createElementNS(NS, "path");
    p.setAttribute("d", ICONS[name]);
    svg.appendChild(p);
    return svg;
  }

  // ---------------------------------------------------------------- formatting
  function formatSize(n) {
    n = Number(n) || 0;
    if (n < 1000) return n + " B";
    if (n < 1000 * 1000) return (n / 1000).toFixed(n < 10000 ? 1 : 0).replace(".", ",") + " KB";
    return (n / 1e6).toFixed(1).replace(".", ",") + " MB";
  }
  const fmtNum = (n) => (Number(n) || 0).toLocaleString("es-ES");

  function formatDate(v) {
    if (v === undefined || v === null || v === "") return "";
    const d = typeof v === "number" ? new Date(v < 1e12 ? v * 1000 : v) : new Date(String(v));
    if (isNaN(d.getTime())) return String(v);
    return d.toLocaleString("es-ES", { dateStyle: "short", timeStyle: "short" });
  }

  function valueText(v) {
    if (v === null || v === undefined) return "—";
    if (typeof v === "boolean") return v ? "sí" : "no";
    if (typeof v === "object") return JSON.stringify(v, null, 2);
    return String(v);
  }

  // ---------------------------------------------------------------- chat log
  const chat = $("chat");

  // Follows the newest message unless the user has scrolled up to read.
  let stuck = true;
  const toBottom = () => {
    chat.scrollTop = chat.scrollHeight;
  };
  chat.addEventListener("scroll", () => {
    stuck = chat.scrollHeight - chat.scrollTop - chat.clientHeight < 40;
  });
  new ResizeObserver(() => {
    if (stuck) toBottom();
  }).observe(chat);

  function append(node, forceScroll) {
    chat.appendChild(node);
    if (forceScroll || stuck) {
      stuck = true;
      toBottom();
    }
    return node;
  }

  function addBubble(role, text, attachments) {
    const r = role === "user" ? "user" : "assistant";
    const b = el("article", "bubble " + r);
    b.setAttribute("aria-label", r === "user" ? "Tú" : "Asistente");
    b.appendChild(el("span", "who", r === "user" ? "Tú" : "Asistente"));
    const body = el("div", r === "user" ? "text" : "md");
    if (r === "user") body.textContent = text;
    else renderMarkdown(body, text || "");
    b.appendChild(body);
    if (attachments && attachments.length) {
      const ul = el("ul", "att-list");
      ul.setAttribute("aria-label", "Adjuntos");
      for (const a of attachments) {
        const li = el("li");
        li.appendChild(icon(a.kind === "image" ? "image" : "file"));
        li.appendChild(document.createTextNode(a.name + " (" + formatSize(a.size) + ")"));
        ul.appendChild(li);
      }
      b.appendChild(ul);
    }
    return append(b, r === "user");
  }

  function addNotice(cls, text, strongPrefix) {
    const n = el("div", "notice " + cls);
    if (cls === "error") n.setAttribute("role", "alert");
    if (strongPrefix) {
      n.appendChild(el("strong", null, strongPrefix + " "));
    }
    n.appendChild(document.createTextNode(text));
    return append(n);
  }

  function addDivider(text) {
    return append(el("div", "divider", text), true);
  }

  // ---------------------------------------------------------------- busy, usage, plan
  const busy = $("busy");
  const stopBtn = $("btn-stop");
  let busyLabel = "";
  let turnRunning = false;

  function setBusy(label) {
    busyLabel = String(label || "");
    busy.classList.toggle("active", busyLabel !== "");
    busy.classList.toggle("offline", !busyLabel && offline);
    let idle = "";
    if (offline) idle = "Sin conexión con el servidor";
    else if (conversationReady) idle = "Listo";
    $("busy-label").textContent = busyLabel ? busyLabel + "…" : idle;
    if (!busyLabel) turnRunning = false;
    stopBtn.hidden = !(busyLabel && (turnRunning || conversationReady));
  }

  function setUsage(used, limit) {
    used = Number(used) || 0;
    limit = Number(limit) || 0;
    $("usage").hidden = false;
    const bar = $("usage-bar");
    if (limit > 0) {
      $("usage-text").textContent = "Uso: " + fmtNum(used) + " / " + fmtNum(limit);
      $("usage").title = "Tokens usados en este periodo: " + fmtNum(used) + " de " + fmtNum(limit);
      bar.hidden = false;
      bar.max = limit;
      bar.value = Math.min(used, limit);
    } else {
      $("usage-text").textContent = "Uso: " + fmtNum(used);
      $("usage").title = "Tokens usados en este periodo: " + fmtNum(used);
      bar.hidden = true;
    }
  }

  function taskText(t) {
    if (t === null || t === undefined) return "";
    if (typeof t !== "object") return String(t);
    for (const k of ["title", "text", "content", "description", "task", "name", "step"]) {
      if (typeof t[k] === "string" && t[k]) return t[k];
    }
    return JSON.stringify(t);
  }

  function taskState(t) {
    if (!t || typeof t !== "object") return "pending";
    if (t.done === true || t.completed === true || t.checked === true) return "done";
    const s = String(t.status || t.state || "").toLowerCase();
    if (["done", "completed", "complete", "finished", "ok", "success", "hecho", "completada"].includes(s)) return "done";
    if (["in_progress", "running", "active", "doing", "current", "en_curso"].includes(s)) return "active";
    if (["failed", "error", "cancelled", "canceled", "skipped"].includes(s)) return "failed";
    return "pending";
  }

  const STATE_MARK = { done: "✓", active: "▸", failed: "✗", pending: "○" };
  const STATE_WORD = { done: "hecho", active: "en curso", failed: "no completado", pending: "pendiente" };

  function setPlan(tasks) {
    const list = $("plan-list");
    list.textContent = "";
    const arr = Array.isArray(tasks) ? tasks : [];
    $("plan").hidden = arr.length === 0;
    let done = 0;
    for (const t of arr) {
      const st = taskState(t);
      if (st === "done") done++;
      const li = el("li", st);
      li.appendChild(el("span", "mark", STATE_MARK[st])).setAttribute("aria-hidden", "true");
      li.appendChild(el("span", "task", taskText(t)));
      li.appendChild(el("span", "visually-hidden", " (" + STATE_WORD[st] + ")"));
      list.appendChild(li);
    }
    $("plan-count").textContent = arr.length ? "(" + done + "/" + arr.length + ")" : "";
  }

  // ---------------------------------------------------------------- confirm cards
  const cards = new Map();

  function codeBlock(label, code) {
    const frag = document.createDocumentFragment();
    frag.appendChild(el("p", "code-label", label));
    const pre = el("pre");
    pre.appendChild(el("code", null, code));
    pre.tabIndex = 0;
    pre.setAttribute("aria-label", label);
    frag.appendChild(pre);
    return frag;
  }

  // An operator's connection request is refused by the agent when unanswered for this long;
  // the card then says so and can no longer be answered. Hosts and tests may shorten it.
  const approvalMs = () => {
    const n = Number(window.RADADUV_APPROVAL_MS);
    return n > 0 ? n : 80000;
  };

  function addConfirm(ev) {
    const id = String(ev.id);
    const isRequest = id.startsWith("approval:");
    const args = ev.args && typeof ev.args === "object" && !Array.isArray(ev.args) ? ev.args : {};
    const tool = String(ev.tool_name || "");
    const card = el("section", isRequest ? "confirm request" : "confirm");
    const titleId = "confirm-title-" + cards.size + "-" + Math.random().toString(36).slice(2, 8);
    card.setAttribute("role", "group");
    card.setAttribute("aria-labelledby", titleId);
    card.dataset.id = id;

    const h = el("h3", null, isRequest ? "Solicitud de conexión remota" : "¿Permites esta acción?");
    h.id = titleId;
    card.appendChild(h);
    if (isRequest) return addRequest(card, id, ev);

    const shown = new Set();
    if (typeof args.purpose === "string" && args.purpose.trim()) {
      card.appendChild(el("p", "purpose", args.purpose));
      shown.add("purpose");
    }
    if (ev.description) card.appendChild(el("p", "desc", ev.description));
    const toolLine = el("p", "tool", "Herramienta: ");
    toolLine.appendChild(el("code", null, tool));
    card.appendChild(toolLine);

    if (args.elevate === true || args.elevate === "true") {
      card.appendChild(el("p", "elevate", "⚠ Se ejecutará con permisos de administrador."));
    }
    if ("elevate" in args && typeof args.elevate !== "object") shown.add("elevate");
    if (tool === "execute_script" && typeof args.code === "string") {
      const lang = args.language ? String(args.language) : "python";
      card.appendChild(codeBlock("Código (" + lang + ")", args.code));
      shown.add("code");
      shown.add("language");
    } else if (tool === "execute_shell_command" && typeof args.command === "string") {
      card.appendChild(codeBlock(args.shell ? "Comando (" + args.shell + ")" : "Comando", args.command));
      shown.add("command");
      shown.add("shell");
    }

    const rest = Object.keys(args).filter((k) => !shown.has(k));
    if (rest.length) {
      const dl = el("dl");
      for (const k of rest) {
        dl.appendChild(el("dt", null, k));
        const dd = el("dd");
        const v = args[k];
        if (v && typeof v === "object") {
          const pre = el("pre");
          pre.appendChild(el("code", null, valueText(v)));
          dd.appendChild(pre);
        } else {
          dd.textContent = valueText(v);
        }
        dl.appendChild(dd);
      }
      card.appendChild(dl);
    }

    return addButtons(card, id);
  }

  function addButtons(card, id, onAnswer) {
    const btns = el("div", "buttons");
    const reject = el("button", "reject", "Rechazar");
    const accept = el("button", "accept", "Aceptar");
    reject.type = accept.type = "button";
    btns.appendChild(reject);
    btns.appendChild(accept);
    card.appendChild(btns);

    const answer = (approved) => {
      if (card.classList.contains("answered") || card.classList.contains("expired")) return;
      card.classList.add("answered");
      btns.remove();
      card.appendChild(el("p", "outcome " + (approved ? "yes" : "no"), approved ? "✓ Aceptada" : "✗ Rechazada"));
      cards.delete(id);
      if (onAnswer) onAnswer();
      call("confirm", id, approved);
      $("message").focus();
    };
    accept.addEventListener("click", () => answer(true));
    reject.addEventListener("click", () => answer(false));
    cards.set(id, card);
    append(card, true);
    if (!$("message").value) accept.focus({ preventScroll: true });
    return card;
  }

  // A connection request: the operator's own words, no tool and no arguments, and a visible
  // limit after which the agent has already said no.
  function addRequest(card, id, ev) {
    card.appendChild(el("p", "desc", String(ev.description || "")));
    const left = el("p", "expiry");
    card.appendChild(left);
    const ends = Date.now() + approvalMs();
    let timer = 0;
    const tick = () => {
      if (cards.get(id) !== card) return;  // answered, or gone with its conversation
      const ms = ends - Date.now();
      if (ms > 0) {
        left.textContent = "Caduca en " + Math.ceil(ms / 1000) + " s";
        timer = setTimeout(tick, ms % 1000 || 1000);
        return;
      }
      cards.delete(id);
      card.classList.add("expired");
      const btns = card.querySelector(".buttons");
      if (btns) btns.remove();
      left.remove();
      card.appendChild(el("p", "outcome expired", "✗ Sin respuesta: la solicitud caducó y se rechazó"));
    };
    addButtons(card, id, () => {
      clearTimeout(timer);
      left.remove();
    });
    tick();
    return card;
  }

  // ---------------------------------------------------------------- attachments
  const chips = $("chips");
  let pending = [];

  function addChip(c) {
    pending.push(c);
    const li = el("li", "chip");
    li.dataset.id = String(c.id);
    li.appendChild(icon(c.kind === "image" ? "image" : "file"));
    li.appendChild(el("span", "name", c.name)).title = c.name;
    li.appendChild(el("span", "size", formatSize(c.size)));
    const rm = el("button", null, "×");
    rm.type = "button";
    rm.setAttribute("aria-label", "Quitar " + c.name);
    rm.title = "Quitar";
    rm.addEventListener("click", () => {
      pending = pending.filter((p) => p.id !== c.id);
      li.remove();
      call("remove_attachment", c.id);
      $("message").focus();
    });
    li.appendChild(rm);
    chips.appendChild(li);
  }

  function takeResults(list) {
    for (const r of Array.isArray(list) ? list : [list]) {
      if (!r) continue;
      if (r.error) addNotice("error", r.error, "Adjunto rechazado:");
      else if (r.id !== undefined) addChip(r);
    }
  }

  $("btn-attach").addEventListener("click", () => call("pick_files").then(takeResults));

  $("message").addEventListener("paste", (e) => {
    const items = (e.clipboardData && e.clipboardData.items) || [];
    const images = [];
    for (const it of items) if (it.kind === "file" && it.type.startsWith("image/")) images.push(it.getAsFile());
    if (!images.length) return;
    e.preventDefault();
    for (const f of images) {
      if (!f) continue;
      const reader = new FileReader();
      reader.onload = () => {
        call("add_pasted_image", f.name || "", String(reader.result)).then((r) => {
          if (r === null || r === undefined) addNotice("error", "No se pudo leer la imagen pegada.");
          else takeResults(r);
        });
      };
      reader.readAsDataURL(f);
    }
  });

  // ---------------------------------------------------------------- composer
  const msg = $("message");
  // The greeting (or any answer) shows the agent is connected; a failed start means it will
  // not be until the program is restarted.
  let conversationReady = false;
  let offline = false;

  function autosize() {
    msg.style.height = "auto";
    msg.style.height = Math.min(msg.scrollHeight + 2, 140) + "px";
  }
  msg.addEventListener("input", autosize);

  function send() {
    const text = msg.value.trim();
    if (!text && !pending.length) return;
    addBubble("user", text, pending);
    call("send", text);
    msg.value = "";
    autosize();
    pending = [];
    chips.textContent = "";
    turnRunning = true;
  }

  $("composer").addEventListener("submit", (e) => {
    e.preventDefault();
    send();
  });
  msg.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    }
  });

  function stopTurn() {
    call("stop");
  }
  stopBtn.addEventListener("click", stopTurn);

  // ---------------------------------------------------------------- top bar and options
  // Leaving a conversation removes its cards: each unanswered one is declined, so that nothing
  // waits for an answer that can no longer be given (an operator's request included).
  function resetConversation(label) {
    chat.textContent = "";
    for (const id of cards.keys()) call("confirm", id, false);
    cards.clear();
    setPlan([]);
    addDivider(label);
  }

  $("btn-new").addEventListener("click", () => {
    call("new_conversation");
    resetConversation("Nueva conversación");
    msg.focus();
  });
  $("btn-console").addEventListener("click", () => call("open_remote_console"));
  $("btn-minimize").addEventListener("click", () => call("minimize"));
  $("btn-quit").addEventListener("click", () => call("quit"));

  const optBtn = $("btn-options");
  optBtn.addEventListener("click", () => {
    const open = $("options").hidden;
    $("options").hidden = !open;
    optBtn.setAttribute("aria-expanded", String(open));
    if (open) $("sw-auto").focus();
  });

  function setSwitch(id, on) {
    const s = $(id);
    s.setAttribute("aria-checked", String(!!on));
    s.removeAttribute("aria-busy");
  }
  const isOn = (id) => $(id).getAttribute("aria-checked") === "true";

  $("sw-auto").addEventListener("click", () => call("set_auto", !isOn("sw-auto")));
  $("sw-mode").addEventListener("click", () => call("set_mode", isOn("sw-mode") ? "support" : "programmer"));
  $("sw-unattended").addEventListener("click", () => {
    $("sw-unattended").setAttribute("aria-busy", "true");
    call("set_unattended", !isOn("sw-unattended"));
  });

  // ---------------------------------------------------------------- history
  const hist = $("history");
  let histKind = "conversations";
  let histOpener = null;

  function selectTab(kind) {
    histKind = kind;
    for (const t of hist.querySelectorAll('[role="tab"]')) {
      const sel = t.dataset.kind === kind;
      t.setAttribute("aria-selected", String(sel));
      t.tabIndex = sel ? 0 : -1;
      if (sel) $("history-list").setAttribute("aria-labelledby", t.id);
    }
    const list = $("history-list");
    list.textContent = "";
    list.appendChild(el("p", "empty", "Cargando…"));
    call("history", kind);
  }

  function openHistory() {
    histOpener = document.activeElement;
    hist.hidden = false;
    selectTab(histKind);
    hist.querySelector('[aria-selected="true"]').focus();
  }
  function closeHistory() {
    hist.hidden = true;
    if (histOpener && histOpener.focus) histOpener.focus();
  }
  $("btn-history").addEventListener("click", openHistory);
  $("history-close").addEventListener("click", closeHistory);
  hist.addEventListener("click", (e) => {
    if (e.target === hist) closeHistory();
  });
  for (const t of hist.querySelectorAll('[role="tab"]')) {
    t.addEventListener("click", () => selectTab(t.dataset.kind));
    t.addEventListener("keydown", (e) => {
      if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
        const other = hist.querySelector('[role="tab"]:not([aria-selected="true"])');
        selectTab(other.dataset.kind);
        other.focus();
      }
    });
  }

  function conversationItem(it) {
    const id = it.id !== undefined ? it.id : it.conversation_id;
    const b = el("button", "history-item");
    b.type = "button";
    const title = it.title || it.summary || it.name || "Conversación " + id;
    b.appendChild(el("span", "title", title));
    const meta = [];
    const when = formatDate(it.updated_at || it.last_message_at || it.created_at);
    if (when) meta.push(when);
    if (it.message_count !== undefined) meta.push(it.message_count + " mensajes");
    meta.push("#" + id);
    b.appendChild(el("span", "meta", meta.join(" · ")));
    b.setAttribute("aria-label", "Reanudar: " + title);
    b.addEventListener("click", () => {
      const n = parseInt(id, 10);
      if (!Number.isFinite(n)) return;
      call("resume", n);
      resetConversation("Conversación reanudada: " + title);
      closeHistory();
      msg.focus();
    });
    return b;
  }

  function actionItem(it) {
    const d = el("div", "history-item");
    d.setAttribute("role", "article");
    const name = it.tool_name || it.tool || it.name || it.action || "acción";
    d.appendChild(el("span", "title", name));
    const meta = el("span", "meta");
    const when = formatDate(it.created_at || it.finished_at || it.timestamp);
    const ok = it.success !== undefined ? it.success : it.status;
    if (when) meta.appendChild(document.createTextNode(when + " · "));
    if (ok !== undefined && ok !== null) {
      const good = ok === true || ok === "ok" || ok === "success" || ok === "done" || ok === "completed";
      const bad = ok === false || ok === "error" || ok === "failed" || ok === "declined";
      const word = ok === true ? "completada" : ok === false ? "fallida" : String(ok);
      meta.appendChild(el("span", good ? "status-ok" : bad ? "status-bad" : "", word));
    }
    d.appendChild(meta);
    const detail = it.purpose || it.summary || it.description || it.error;
    if (detail) d.appendChild(el("span", "meta", String(detail)));
    return d;
  }

  function showHistory(kind, items) {
    if (hist.hidden) return;
    const isConv = kind === "conversations";
    if (isConv !== (histKind === "conversations")) return;
    const list = $("history-list");
    list.textContent = "";
    const arr = Array.isArray(items) ? items : [];
    if (!arr.length) {
      list.appendChild(el("p", "empty", isConv ? "Todavía no hay conversaciones." : "Todavía no hay acciones."));
      return;
    }
    for (const it of arr) list.appendChild(isConv ? conversationItem(it || {}) : actionItem(it || {}));
  }

  // ---------------------------------------------------------------- sign-in
  const login = $("login");
  $("login-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const email = $("login-email").value.trim();
    const password = $("login-password").value;
    $("login-error").textContent = "";
    $("login-submit").disabled = true;
    $("login-submit").textContent = "Comprobando…";
    call("login", email, password);
  });

  function showLogin() {
    login.hidden = false;
    $("app").setAttribute("aria-hidden", "true");
    $("login-submit").disabled = false;
    $("login-submit").textContent = "Entrar";
    $("login-password").value = "";
    const target = $("login-email").value ? $("login-password") : $("login-email");
    target.focus();
  }
  function hideLogin() {
    login.hidden = true;
    $("app").removeAttribute("aria-hidden");
    $("login-password").value = "";
    $("login-error").textContent = "";
    msg.focus();
  }

  // ---------------------------------------------------------------- keyboard
  // Tab stays inside an open dialog (sign-in, history).
  function trapFocus(e) {
    const dialog = !login.hidden ? login : !hist.hidden ? hist : null;
    if (!dialog) return;
    const items = [...dialog.querySelectorAll("button, input, textarea, [tabindex]")].filter(
      (n) => !n.disabled && n.tabIndex >= 0 && n.offsetParent !== null,
    );
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (!dialog.contains(document.activeElement)) {
      e.preventDefault();
      first.focus();
    } else if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  }

  document.addEventListener("keydown", (e) => {
    if (e.key === "Tab") {
      trapFocus(e);
      return;
    }
    if (e.key !== "Escape") return;
    if (!hist.hidden) {
      closeHistory();
    } else if (!$("options").hidden && $("options").contains(document.activeElement)) {
      optBtn.click();
      optBtn.focus();
    } else if (busyLabel && login.hidden) {
      stopTurn();
    } else {
      return;
    }
    e.preventDefault();
  });

  // ---------------------------------------------------------------- automation session
  // Shown while a desktop automation session is open, whoever's actions it counts.
  function setGuiSession(ev) {
    const banner = $("gui-banner");
    if (ev.state !== "active" && ev.state !== "stopped") {
      banner.hidden = true;
      return;
    }
    const steps = Number.isInteger(ev.steps) ? ev.steps : 0;
    const budget = Number.isInteger(ev.budget) ? ev.budget : 0;
    $("gui-banner-text").textContent =
      "Automatizacion activa: " + String(ev.purpose || "") + " · " + steps + "/" + budget + " acciones";
    const stopped = ev.state === "stopped";
    const btn = $("btn-gui-stop");
    btn.disabled = stopped;
    btn.textContent = stopped ? "Automatización detenida" : "Detener automatización";
    banner.classList.toggle("stopped", stopped);
    banner.hidden = false;
  }
  $("btn-gui-stop").addEventListener("click", () => call("stop_gui_session"));

  // ---------------------------------------------------------------- events from the agent
  // The two errors that end the agent's start without a conversation.
  const isStartFailure = (m) => m === "Login requerido" || m.startsWith("Error inicializando");
  // The unattended switch's outcomes that push only an error: the switch stays as it was.
  const UNATTENDED_ERRORS = [
    "Inicia sesión antes de activar el modo desatendido.",
    "No se pudo pedir el token: ",
    "Token desatendido rechazado (",
    "Modo desatendido: ",
  ];
  const isUnattendedError = (m) => UNATTENDED_ERRORS.some((p) => m.startsWith(p));

  const handlers = {
    ready(ev) {
      if (ev.version) {
        $("version").textContent = "v" + ev.version;
        document.title = "RadadUV v" + ev.version;
      }
      setSwitch("sw-auto", ev.auto_mode === true);
      setSwitch("sw-unattended", ev.unattended === true);
      setSwitch("sw-mode", ev.agent_mode === "programmer");
      if (!busyLabel) setBusy("");
    },
    need_login: showLogin,
    login_done: hideLogin,
    login_error(ev) {
      $("login-error").textContent = ev.message || "No se pudo iniciar sesión.";
      $("login-submit").disabled = false;
      $("login-submit").textContent = "Entrar";
    },
    busy(ev) {
      setBusy(ev.label);
    },
    bubble(ev) {
      if (ev.role === "assistant" && !conversationReady) {
        conversationReady = true;
        offline = false;
        if (!busyLabel) setBusy("");
      }
      addBubble(ev.role, ev.text || "");
    },
    usage(ev) {
      setUsage(ev.used, ev.limit);
    },
    plan(ev) {
      setPlan(ev.tasks);
    },
    trace(ev) {
      const n = el("div", "note trace");
      if (ev.scope) n.appendChild(el("span", "scope", ev.scope));
      n.appendChild(el("span", null, ev.summary || ""));
      append(n);
    },
    error(ev) {
      const message = String(ev.message || "");
      addNotice("error", message || "Error desconocido");
      if (isUnattendedError(message)) $("sw-unattended").removeAttribute("aria-busy");
      if (!conversationReady && isStartFailure(message)) {
        // The agent no longer waits for a sign-in: the form would answer nobody.
        offline = true;
        if (!login.hidden) hideLogin();
        setBusy("");
      } else if (!login.hidden) {
        $("login-submit").disabled = false;
        $("login-submit").textContent = "Entrar";
      }
    },
    confirm: addConfirm,
    history(ev) {
      showHistory(ev.kind, ev.items);
    },
    auto_mode(ev) {
      setSwitch("sw-auto", ev.on === true);
    },
    agent_mode(ev) {
      setSwitch("sw-mode", ev.mode === "programmer");
    },
    unattended(ev) {
      setSwitch("sw-unattended", ev.enabled === true);
    },
    remote_activity(ev) {
      addNotice("remote", ev.summary || "", "Actividad remota:");
    },
    gui_session: setGuiSession,
  };

  window.onPyEvent = function (ev) {
    if (typeof ev === "string") {
      try {
        ev = JSON.parse(ev);
      } catch (e) {
        return;
      }
    }
    if (!ev || typeof ev !== "object") return;
    const h = handlers[ev.type];
    if (!h) return;
    try {
      h(ev);
    } catch (e) {
      console.error("event " + ev.type + " failed", e);
    }
  };

  setBusy("");
  msg.focus();
  connect();
})();
