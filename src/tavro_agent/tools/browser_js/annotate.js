// Marks the visible interactive elements with numbered boxes, keeps them on the window for the
// id tools and returns one row per element. Everything is read first and the marks are
// appended in one batch at the end: writing between reads would lay the page out again for
// every element.
const SELECTOR = [
  'a[href]', 'button', 'input:not([type=hidden])', 'select', 'textarea',
  '[contenteditable=true]', '[role=button]', '[role=link]', '[role=tab]', '[role=menuitem]',
  '[role=checkbox]', '[role=radio]', '[role=option]', '[onclick]', '[tabindex]',
  '[role=gridcell]', '[data-date]', '[class*="day-item"]', '[class*="calendar-day"]',
].join(',');
const MAX_KEPT = 250;
const COLOURS = ['#ef4444', '#10b981', '#3b82f6', '#f59e0b', '#8b5cf6', '#06b6d4', '#ec4899'];
const MARK = '__radaduv_mark__';

document.querySelectorAll('.' + MARK).forEach(n => n.remove());

// A root's own matches in document order, then each open shadow root below it, recursively.
const candidates = [];
const collect = root => {
  for (const e of root.querySelectorAll(SELECTOR)) candidates.push(e);
  for (const e of root.querySelectorAll('*')) {
    if (e.shadowRoot) collect(e.shadowRoot);
  }
};
collect(document);

const vw = window.innerWidth;
const vh = window.innerHeight;
const kept = [];
const rects = [];
for (const e of candidates) {
  if (kept.length >= MAX_KEPT) break;
  const r = e.getBoundingClientRect();
  if (r.width < 2 || r.height < 2) continue;
  if (r.bottom < 0 || r.right < 0 || r.top > vh || r.left > vw) continue;
  const s = getComputedStyle(e);
  if (s.visibility === 'hidden' || s.display === 'none' || s.opacity === '0') continue;
  kept.push(e);
  rects.push(r);
}

// Texts are cut by characters, never inside a surrogate pair, and made well-formed: the
// driver refuses to carry a lone surrogate back.
const wellFormed = t => (typeof t.toWellFormed === 'function'
  ? t.toWellFormed()
  : t.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD'));
const cut = (t, n) => {
  if (t.length > n) t = Array.from(t.slice(0, 2 * n)).slice(0, n).join('');
  return wellFormed(t);
};
const str = v => (typeof v === 'string' ? v.trim() : '');
const attr = (e, a) => str(e.getAttribute(a));
const rendered = e => str(e.innerText !== undefined ? e.innerText : e.textContent);
const isField = e => {
  const t = e.tagName;
  return t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT' ||
         e.getAttribute('contenteditable') === 'true';
};
const fieldLabel = e => {
  if (e.labels && e.labels.length) {
    const t = rendered(e.labels[0]);
    if (t) return t;
  }
  const aria = attr(e, 'aria-label');
  if (aria) return aria;
  const by = attr(e, 'aria-labelledby');
  if (by) {
    // The label lives in the same tree as the field (a shadow root keeps its own ids).
    const root = e.getRootNode();
    const l = root && root.getElementById ? root.getElementById(by) : null;
    const t = l ? rendered(l) : '';
    if (t) return t;
  }
  return attr(e, 'placeholder') || attr(e, 'name');
};
const describe = (e, field) => {
  if (field) return fieldLabel(e) || attr(e, 'title') || str(e.id);
  const text = rendered(e);
  const aria = attr(e, 'aria-label');
  const title = attr(e, 'title');
  if ((text.length <= 3 || /^\d+$/.test(text)) && (aria || title)) return aria || title;
  return text || str(e.value) || attr(e, 'placeholder') || aria || title || str(e.name) ||
         str(e.id) || title;
};

const rows = [];
for (let i = 0; i < kept.length; i++) {
  const e = kept[i];
  const field = isField(e);
  const row = {id: i + 1, tag: e.tagName.toLowerCase(), text: cut(describe(e, field), 80)};
  const type = str(e.type) || attr(e, 'role');
  if (type) row.type = wellFormed(type);
  if (field) {
    const v = e.tagName === 'INPUT' || e.tagName === 'TEXTAREA' || e.tagName === 'SELECT'
      ? (typeof e.value === 'string' ? e.value : '') : (e.innerText || '');
    if (v) row.value = cut(v, 60);
  }
  const name = str(e.name);
  if (name && name !== row.text) row.name = wellFormed(name);
  rows.push(row);
}

const layer = document.createDocumentFragment();
for (let i = 0; i < kept.length; i++) {
  const r = rects[i];
  const colour = COLOURS[i % COLOURS.length];
  const box = document.createElement('div');
  box.className = MARK;
  box.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;` +
    `height:${r.height}px;pointer-events:none;z-index:2147483647;box-sizing:border-box;` +
    `outline:2px solid ${colour};outline-offset:-2px;margin:0;`;
  const label = document.createElement('div');
  label.className = MARK;
  label.style.cssText = `position:fixed;left:${Math.max(0, r.left)}px;` +
    `top:${Math.max(0, r.top - 18)}px;pointer-events:none;z-index:2147483647;` +
    `background:${colour};color:#fff;font:bold 11px sans-serif;padding:1px 5px;` +
    `border-radius:3px;line-height:14px;margin:0;`;
  label.textContent = String(i + 1);
  layer.appendChild(box);
  layer.appendChild(label);
}
(document.body || document.documentElement).appendChild(layer);
window.__radaduv_elems__ = kept;
return rows;
