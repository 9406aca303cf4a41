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
// HTML elements in any document: an XML one (an SVG page) would make them without style.
const XHTML = 'http://www.w3.org/1999/xhtml';
const make = tag => document.createElementNS(XHTML, tag);

document.querySelectorAll('.' + MARK).forEach(n => n.remove());

// A root's own matches in document order, then each open shadow root below it, recursively.
// Only the first 250 visible ones are kept, so the walk stops there: on a large page the
// shadow roots (which come after the document's own matches) are never looked for.
const vw = window.innerWidth;
const vh = window.innerHeight;
const kept = [];
const rects = [];
const visit = root => {
  for (const e of root.querySelectorAll(SELECTOR)) {
    if (kept.length >= MAX_KEPT) return;
    const r = e.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    if (r.bottom < 0 || r.right < 0 || r.top > vh || r.left > vw) continue;
    const s = getComputedStyle(e);
    if (s.visibility === 'hidden' || s.display === 'none' || s.opacity === '0') continue;
    kept.push(e);
    rects.push(r);
  }
  for (const e of root.querySelectorAll('*')) {
    if (kept.length >= MAX_KEPT) return;
    if (e.shadowRoot) visit(e.shadowRoot);
  }
};
visit(document);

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
// Each field's first label, from one pass over the labels of its tree: the element's own
// `labels` list searches the whole document on every read.
const labelMaps = new Map();
const firstLabel = e => {
  const root = e.getRootNode();
  let map = labelMaps.get(root);
  if (!map) {
    map = new Map();
    if (root.querySelectorAll) {
      for (const l of root.querySelectorAll('label')) {
        const c = l.control;
        if (c && !map.has(c)) map.set(c, l);
      }
    }
    labelMaps.set(root, map);
  }
  return map.get(e);
};
const fieldLabel = e => {
  const l = firstLabel(e);
  if (l) {
    const t = rendered(l);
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
  const short = text.length <= 3 || (text.length <= 6 && Array.from(text).length <= 3);
  if ((short || /^\d+$/.test(text)) && (aria || title)) return aria || title;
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

// The marks' look and places are one constructed style sheet adopted by the document, the
// marks themselves bare elements of classes: policies that refuse inline styles
// (Content-Security-Policy) govern neither, and nothing has to be checked or restyled after.
// The sheet is kept on the window and refilled by each run.
const imp = d => d.split(';').map(x => x + '!important').join(';');
const px = v => Math.round(v * 100) / 100 + 'px';
let css =
  `div.${MARK}{position:fixed!important;pointer-events:none!important;z-index:2147483647!important;` +
  `margin:0!important;display:block!important}` +
  `div.${MARK}.b{box-sizing:border-box!important;outline:2px solid!important;` +
  `outline-offset:-2px!important;background:none!important;padding:0!important}` +
  `div.${MARK}.l{color:#fff!important;font:bold 11px sans-serif!important;` +
  `padding:1px 5px!important;border-radius:3px!important;line-height:14px!important}` +
  COLOURS.map((c, i) => `div.${MARK}.c${i}.b{outline-color:${c}!important}` +
                        `div.${MARK}.c${i}.l{background:${c}!important}`).join('');
rects.forEach((r, i) => {
  css += `div.${MARK}.b.n${i}{` +
         imp(`left:${px(r.left)};top:${px(r.top)};width:${px(r.width)};height:${px(r.height)}`) +
         `}div.${MARK}.l.n${i}{` +
         imp(`left:${px(Math.max(0, r.left))};top:${px(Math.max(0, r.top - 18))}`) + '}';
});
let sheet = window.__radaduv_sheet__;
if (!sheet) sheet = window.__radaduv_sheet__ = new CSSStyleSheet();
sheet.replaceSync(css);
if (!document.adoptedStyleSheets.includes(sheet))
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
const host = document.body || document.documentElement;
const klass = (kind, i) => `${MARK} ${kind} c${i % COLOURS.length} n${i}`;
try {
  // One piece of markup: the parser builds it several times faster than element by element.
  let html = '';
  for (let i = 0; i < rects.length; i++)
    html += `<div class="${klass('b', i)}"></div><div class="${klass('l', i)}">${i + 1}</div>`;
  host.insertAdjacentHTML('beforeend', html);
} catch (err) {
  // A page that enforces Trusted Types refuses markup from text: element by element.
  const layer = document.createDocumentFragment();
  for (let i = 0; i < rects.length; i++) {
    const box = make('div');
    box.className = klass('b', i);
    const label = make('div');
    label.className = klass('l', i);
    label.textContent = String(i + 1);
    layer.appendChild(box);
    layer.appendChild(label);
  }
  host.appendChild(layer);
}
window.__radaduv_elems__ = kept;
return rows;
