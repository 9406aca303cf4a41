// Pointer and mouse events straight on the element, at its centre: they reach handlers that a
// WebDriver click misses (a control under another element, widgets that listen to pointer
// events only).
const el = arguments[0];
el.scrollIntoView({block: 'center'});
const r = el.getBoundingClientRect();
const x = r.left + r.width / 2;
const y = r.top + r.height / 2;
try { el.focus(); } catch (e) {}
const names = ['pointerover', 'pointerenter', 'mouseover', 'pointermove', 'mousemove',
               'pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'];
for (const name of names) {
  try {
    const init = {bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0};
    const ev = name.startsWith('pointer')
      ? new PointerEvent(name, Object.assign(init, {pointerType: 'mouse', isPrimary: true}))
      : new MouseEvent(name, init);
    el.dispatchEvent(ev);
  } catch (e) {}
}
return true;
