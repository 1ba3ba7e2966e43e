(function () {
  'use strict';
  // This script runs in the application's own script world where the engine has one, which shares
  // the document with the page but nothing else. Where it has none, the script runs in the page's
  // world when the document is created, before any page script: the functions that decide whether
  // the user pressed a button are taken now, so that a page that later replaces them (to be handed
  // the handlers, or to make up an event) cannot act on the window. It is added to the main frame
  // only; the check is for a second line of defence.
  if (window.top !== window.self) return;
  if (window.__lumaroWinChrome) return;
  window.__lumaroWinChrome = true;

  var apply = Reflect.apply;
  function getter(proto, name) {
    return Object.getOwnPropertyDescriptor(proto, name).get;
  }
  var listen = EventTarget.prototype.addEventListener;
  var eventType = getter(Event.prototype, 'type');
  var eventTarget = getter(Event.prototype, 'target');
  var preventDefault = Event.prototype.preventDefault;
  var stopPropagation = Event.prototype.stopPropagation;
  var mouseButton = getter(MouseEvent.prototype, 'button');
  var uiDetail = getter(UIEvent.prototype, 'detail');
  var nodeType = getter(Node.prototype, 'nodeType');
  var parentElement = getter(Node.prototype, 'parentElement');
  var contains = Node.prototype.contains;
  var closest = Element.prototype.closest;
  var getAttribute = Element.prototype.getAttribute;
  // A clock that only goes forward: the wall clock set back would hold every button off until it
  // caught up again.
  var clock = performance;
  var clockNow = clock.now;

  var BAR_ID = 'lumaro-win-chrome';
  var STYLE_ID = 'lumaro-win-chrome-style';
  var ACTION_PREFIX = '/__lumaro_win_chrome__/';
  var CHANNEL = 'lumaroApp';
  var REPEAT_GUARD_MS = 250;
  var SVG_NS = 'http://www.w3.org/2000/svg';
  // The body gets a transparent top border as tall as the bar and becomes the containing block of
  // the page's fixed panes, so the page starts below the bar and nothing is cut off at the bottom.
  // Only the empty filler is a drag region: buttons nested in a drag region miss clicks.
  // It opens with the toolbar rule (toolbar_hide.css, put in by the build), so the toolbar stays
  // hidden by a style out of the page's reach as well.
  var CSS = '@toolbar_hide.css@html { --lumaro-win-chrome-h: 28px; height: 100% !important; overflow: hidden !important; }body { height: 100% !important; max-height: 100% !important; margin: 0 !important; border-top: var(--lumaro-win-chrome-h) solid transparent !important; box-sizing: border-box !important; transform: translateZ(0) !important; overflow: hidden !important; }body > * { max-height: 100% !important; box-sizing: border-box !important; }[style*="100vh"] { max-height: calc(100vh - var(--lumaro-win-chrome-h)) !important; }#lumaro-win-chrome { position: fixed; top: 0; left: 0; right: 0; height: var(--lumaro-win-chrome-h); z-index: 2147483646; display: flex; align-items: stretch; justify-content: flex-end; box-sizing: border-box; pointer-events: none; background: #121212; color: #b3b3b3; border-bottom: 1px solid rgba(255,255,255,0.08); font-family: "Segoe UI", system-ui, sans-serif; }#lumaro-win-chrome .lumaro-win-chrome-drag { flex: 1 1 auto; min-width: 0; pointer-events: auto; -webkit-app-region: drag; app-region: drag; }#lumaro-win-chrome .lumaro-win-chrome-controls { display: flex; align-items: stretch; flex: 0 0 auto; height: 100%; pointer-events: auto; -webkit-app-region: no-drag; app-region: no-drag; }@media (prefers-color-scheme: light) { #lumaro-win-chrome { background: #f5f5f7; color: #6e6e73; border-bottom-color: rgba(0,0,0,0.08); } }#lumaro-win-chrome .lumaro-win-chrome-btn { width: 46px; border: 0; background: transparent; color: inherit; cursor: default; display: inline-flex; align-items: center; justify-content: center; padding: 0; -webkit-app-region: no-drag; app-region: no-drag; }#lumaro-win-chrome .lumaro-win-chrome-btn--refresh svg { width: 12px; height: 12px; }#lumaro-win-chrome .lumaro-win-chrome-btn:hover { background: rgba(255,255,255,0.08); color: #fff; }@media (prefers-color-scheme: light) { #lumaro-win-chrome .lumaro-win-chrome-btn:hover { background: rgba(0,0,0,0.06); color: #1d1d1f; } }#lumaro-win-chrome .lumaro-win-chrome-btn--close:hover { background: #e5484d; color: #fff; }#lumaro-win-chrome svg { display: block; pointer-events: none; width: 10px; height: 10px; }';
  var BUTTONS = [
    { action: 'refresh', extraClass: 'lumaro-win-chrome-btn--refresh', label: 'Refresh', viewBox: '0 0 24 24',
      path: 'M17.65 6.35C16.2 4.9 14.21 4 12 4c-4.42 0-7.99 3.58-7.99 8s3.57 8 7.99 8c3.73 0 6.84-2.55 7.73-6h-2.08c-.82 2.33-3.04 4-5.65 4-3.31 0-6-2.69-6-6s2.69-6 6-6c1.66 0 3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35z' },
    { action: 'minimize', extraClass: '', label: 'Minimize', viewBox: '0 0 10 10', path: 'M1 5h8v1H1z' },
    { action: 'maximize', extraClass: '', label: 'Maximize', viewBox: '0 0 10 10', path: 'M1.5 1.5h7v7h-7zm1 1v5h5v-5z' },
    { action: 'close', extraClass: 'lumaro-win-chrome-btn--close', label: 'Close', viewBox: '0 0 10 10',
      path: 'M1.2 2.1 2.1 1.2 5 4.1 7.9 1.2 8.8 2.1 5.9 5l2.9 2.9-.9.9L5 5.9 2.1 8.8l-.9-.9L4.1 5z' }
  ];

  var lastActionAt = -Infinity;
  // The bar this script built last; presses count only inside it.
  var chromeBar = null;
  // Set when a pointer press on a button was handled, so that the click ending the same press is
  // not taken as a second action however long the button was held down; the time guard alone
  // would let a press held longer than the guard act twice (maximise, then restore at once).
  var pressHandled = false;

  // @include style_element.js
  function ensureStyle() {
    ensureStyleElement(STYLE_ID, CSS);
  }

  // The host acts on the window when this message arrives through the application's channel.
  function action(name) {
    try {
      var now = apply(clockNow, clock, []);
      if (now - lastActionAt < REPEAT_GUARD_MS) return;
      lastActionAt = now;
      window.webkit.messageHandlers[CHANNEL].postMessage(ACTION_PREFIX + name);
    } catch (e) {
      // Without the channel (a page shown outside the application) the buttons do nothing.
    }
  }

  function onControl(event) {
    var type, button, node;
    try {
      // The getters throw for anything but a real mouse event, such as an object made to look
      // like one.
      type = apply(eventType, event, []);
      button = apply(mouseButton, event, []);
      node = apply(eventTarget, event, []);
    } catch (e) {
      return;
    }
    // Events a script made up (element.click(), dispatchEvent) are not the user's. A real event's
    // isTrusted cannot be changed.
    if (event.isTrusted !== true || button !== 0) return;
    if (node && apply(nodeType, node, []) !== 1) node = apply(parentElement, node, []);
    var control = node ? apply(closest, node, ['[data-action]']) : null;
    if (!control || !chromeBar || !apply(contains, chromeBar, [control])) return;
    apply(preventDefault, event, []);
    apply(stopPropagation, event, []);
    if (type === 'pointerdown') {
      pressHandled = true;
    } else if (pressHandled && apply(uiDetail, event, []) !== 0) {
      // A click with a detail of 0 comes from the keyboard and belongs to no pointer press.
      pressHandled = false;
      return;
    }
    action(apply(getAttribute, control, ['data-action']));
  }

  function icon(entry) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', entry.viewBox);
    var path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', entry.path);
    path.setAttribute('fill', 'currentColor');
    svg.appendChild(path);
    return svg;
  }

  function buildBar() {
    var bar = document.createElement('div');
    bar.id = BAR_ID;
    bar.setAttribute('role', 'banner');
    bar.setAttribute('aria-label', 'Window');
    var drag = document.createElement('div');
    drag.className = 'lumaro-win-chrome-drag';
    drag.setAttribute('aria-hidden', 'true');
    bar.appendChild(drag);
    var controls = document.createElement('div');
    controls.className = 'lumaro-win-chrome-controls';
    BUTTONS.forEach(function (entry) {
      var button = document.createElement('button');
      button.type = 'button';
      button.className = entry.extraClass ? 'lumaro-win-chrome-btn ' + entry.extraClass : 'lumaro-win-chrome-btn';
      button.setAttribute('data-action', entry.action);
      button.title = entry.label;
      button.setAttribute('aria-label', entry.label);
      button.appendChild(icon(entry));
      controls.appendChild(button);
    });
    bar.appendChild(controls);
    // Pointer presses are taken before the drag-region hit testing can swallow the click.
    apply(listen, bar, ['pointerdown', onControl, true]);
    apply(listen, bar, ['click', onControl, true]);
    chromeBar = bar;
    return bar;
  }

  function ensureChrome() {
    ensureStyle();
    if (document.getElementById(BAR_ID)) return;
    // The bar goes on the root element, never into the body: the body is transformed, which
    // would pin a fixed child to the page content instead of the window.
    var parent = document.documentElement || document.body;
    if (!parent) return;
    parent.appendChild(buildBar());
  }

  function boot() {
    ensureChrome();
    if (!window.__lumaroWinChromeObserver) {
      var scheduled = false;
      var observer = new MutationObserver(function () {
        if (scheduled) return;
        scheduled = true;
        requestAnimationFrame(function () {
          scheduled = false;
          ensureChrome();
        });
      });
      // The document itself is watched, not its root element: a page that swaps in a new root
      // element or rewrites itself with document.open() would leave a watched root behind.
      observer.observe(document, { childList: true, subtree: true });
      window.__lumaroWinChromeObserver = observer;
    }
  }

  if (document.readyState === 'loading') {
    apply(listen, document, ['DOMContentLoaded', boot]);
  } else {
    boot();
  }
})();
