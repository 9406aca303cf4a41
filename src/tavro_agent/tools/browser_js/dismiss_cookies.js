// Clicks a cookie-consent button when one shows: a known consent manager's button first, then
// a button whose whole text says "accept" inside a consent-looking container. Returns what it
// clicked ("cmp:SELECTOR", "text:TEXT") or null.
const SELECTORS = [
  '#onetrust-accept-btn-handler',
  '#CybotCookiebotDialogBodyLevelButtonLevelOptinAllowAll',
  '#CybotCookiebotDialogBodyButtonAccept',
  'button#didomi-notice-agree-button',
  '.qc-cmp2-summary-buttons button[mode="primary"]',
  'button[aria-label="Accept all" i]',
  'button[aria-label="Aceptar todo" i]',
  '#truste-consent-button',
  '.osano-cm-accept-all',
  '#cookiescript_accept',
  '.cc-allow',
  '.cookie-accept',
  '#accept-cookies',
  '#acceptCookies',
  'button[data-testid="uc-accept-all-button"]',
  '#cmpwelcomebtnyes a',
];
const ACCEPT = /^\s*(aceptar( y cerrar| todas| todo| cookies)?|acepto|accept( all| cookies)?|i agree|agree|allow all|got it|entendido|de acuerdo|permitir todas|consentir|tout accepter|alle akzeptieren|acconsenti|accetta(re)?)\s*$/i;
const CONSENT = /cookie|consent|cmp|gdpr|privacy|onetrust|didomi|cybot|rgpd/i;

function visible(el) {
  if (!el) return false;
  const r = el.getBoundingClientRect();
  if (r.width < 2 || r.height < 2) return false;
  const s = getComputedStyle(el);
  return s.visibility !== 'hidden' && s.display !== 'none' && s.opacity !== '0';
}

let roots = null;  // the open shadow roots of the document's elements, one level
function inShadowRoots(selector) {
  if (roots === null) {
    roots = [];
    for (const el of document.querySelectorAll('*')) if (el.shadowRoot) roots.push(el.shadowRoot);
  }
  for (const root of roots) {
    const el = root.querySelector(selector);
    if (visible(el)) return el;
  }
  return null;
}

for (const selector of SELECTORS) {
  let el = document.querySelector(selector);
  if (!visible(el)) el = inShadowRoots(selector);
  if (el) {
    el.click();
    return 'cmp:' + selector;
  }
}

function inConsentContainer(el) {
  for (let n = el, level = 0; n && level < 6; n = n.parentElement, ++level) {
    if (CONSENT.test((n.id || '') + ' ' + (n.getAttribute('class') || ''))) return true;
  }
  return false;
}

const controls = 'button,a,[role=button],input[type=button],input[type=submit]';
for (const el of document.querySelectorAll(controls)) {
  if (!visible(el)) continue;
  const text = ((el.innerText || '').trim() || el.value || el.getAttribute('aria-label') || '').trim();
  if (!ACCEPT.test(text) || !inConsentContainer(el)) continue;
  el.click();
  // By code points, so that a cut never splits a surrogate pair.
  return 'text:' + Array.from(text).slice(0, 30).join('');
}
return null;
