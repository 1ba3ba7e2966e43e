// Behaviour of the page scripts in a jsdom page: the scripts as the build composes them for the
// program (LUMARO_PAGE_SCRIPTS_DIR, which ctest sets), run with the leading line break it adds. Animation frames, the clock, navigations and the
// application's message channel are under the tests' control, so nothing here waits for real time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptsDir = process.env.LUMARO_PAGE_SCRIPTS_DIR;
if (!scriptsDir) {
  throw new Error('LUMARO_PAGE_SCRIPTS_DIR is not set: run these tests with ctest, which points it at the ' +
    "build's composed scripts (webapp_host/generated/scripts in the build folder)");
}

if (!existsSync(path.join(here, 'node_modules', 'jsdom'))) {
  throw new Error(`jsdom is not installed: run "npm ci" in ${here} (scripts/test.sh does this before the tests)`);
}
const require = createRequire(import.meta.url);
const { JSDOM } = require('jsdom');
// Navigation is not implemented by jsdom; the tests take it over at the Location object's own
// navigate step, so the scripts use the real location API.
const { implForWrapper } = require('jsdom/lib/jsdom/living/generated/utils.js');
const { serializeURL } = createRequire(require.resolve('jsdom'))('whatwg-url');

const SCRIPTS = Object.fromEntries(
  ['font_fix', 'toolbar_hide', 'window_chrome'].map((name) => [
    name,
    '\n' + readFileSync(path.join(scriptsDir, `${name}.js`), 'utf8'),
  ]),
);

const PAGE_URL = 'https://www.tandor.com/calendar/week?date=2024-05-01#event-7';
const PAGE_HTML = `<!doctype html><html><head><title>Calendar</title></head><body>
  <header class="hostos-toolbar app"><div class="toolbar-view">Today</div></header>
  <div class="x-hostos-toolbar-item" id="partial">Item</div>
  <main id="content">Week</main>
</body></html>`;

// A loaded page with controlled frames, clock, observers and navigations. `inlineScripts` run
// while the document is still being parsed, as document-creation scripts do.
async function makePage({ html = PAGE_HTML, url = PAGE_URL, inlineScripts = [] } = {}) {
  const page = { frames: [], navigations: [], messages: [], observers: [], now: 1_700_000_000_000 };
  const withScripts = inlineScripts.length
    ? html.replace('<head>', `<head>${inlineScripts.map((name) => `<script>${SCRIPTS[name]}</script>`).join('')}`)
    : html;
  page.dom = new JSDOM(withScripts, {
    url,
    pretendToBeVisual: true,
    runScripts: inlineScripts.length ? 'dangerously' : 'outside-only',
    beforeParse(window) {
      instrument(page, window);
    },
  });
  page.window = page.dom.window;
  page.document = page.window.document;
  page.run = (name, window = page.window) => window.eval(SCRIPTS[name]);
  page.runFrame = () => {
    for (const callback of page.frames.splice(0)) callback(0);
  };
  if (page.document.readyState === 'loading') {
    await new Promise((resolve) => page.document.addEventListener('DOMContentLoaded', resolve));
  }
  return page;
}

function instrument(page, window) {
  window.requestAnimationFrame = (callback) => page.frames.push(callback);
  window.Date.now = () => page.now;
  window.performance.now = () => page.now;
  const NativeObserver = window.MutationObserver;
  window.MutationObserver = function (callback) {
    const observer = new NativeObserver(callback);
    page.observers.push(observer);
    return observer;
  };
  implForWrapper(window.location)._locationObjectNavigate = (url) => page.navigations.push(serializeURL(url));
  // The channel the engine gives the application's script world.
  window.webkit = { messageHandlers: { lumaroApp: { postMessage: (message) => page.messages.push(message) } } };
}

// Mutation observer callbacks run as microtasks.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function styles(document, id) {
  return document.querySelectorAll(`style[id="${id}"]`);
}

// Sends `event` to `element` as the engine does for real input. dispatchEvent() is what page code
// has, and marks every event it sends as untrusted.
function dispatchTrusted(element, event) {
  const impl = implForWrapper(event);
  impl.isTrusted = true;
  implForWrapper(element)._dispatch(impl);
}

function press(page, element, { button = 0, holdMs = 0, byUser = true } = {}) {
  const { window } = page;
  const send = byUser ? (event) => dispatchTrusted(element, event) : (event) => element.dispatchEvent(event);
  // This jsdom has no PointerEvent; the handler reads only what MouseEvent also carries.
  const PointerEvent = window.PointerEvent ?? window.MouseEvent;
  send(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, button }));
  page.now += holdMs;
  // Only the primary button produces a click.
  if (button === 0) {
    send(new window.MouseEvent('click', { bubbles: true, cancelable: true, button, detail: 1 }));
  }
}

const chromeButton = (page, action) => page.document.querySelector(`#lumaro-win-chrome [data-action="${action}"]`);
const actionMessage = (action) => `/__lumaro_win_chrome__/${action}`;

test('the font script keeps one style element', async () => {
  const page = await makePage();
  page.run('font_fix');
  page.run('font_fix');
  const found = styles(page.document, 'lumaro-win-font-fix');
  assert.equal(found.length, 1);
  assert.equal(found[0].parentNode, page.document.head);
  assert.match(found[0].textContent, /^@font-face \{ font-family: "-tandor-system";/);
  assert.equal(page.window.__lumaroWinFontFix, true);
  assert.equal(page.observers.length, 0);
});

test('scripts run while the document loads add their elements and finish on DOMContentLoaded', async () => {
  // The page's own script throws the font style away while loading; DOMContentLoaded restores it.
  const html = PAGE_HTML.replace('</body>',
    '<script>document.getElementById("lumaro-win-font-fix").remove();</script></body>');
  const page = await makePage({ html, inlineScripts: ['font_fix', 'toolbar_hide', 'window_chrome'] });
  const { document } = page;
  assert.equal(styles(document, 'lumaro-win-font-fix').length, 1);
  assert.equal(styles(document, 'lumaro-win-toolbar-hide').length, 1);
  assert.equal(styles(document, 'lumaro-win-chrome-style').length, 1);
  assert.equal(document.querySelectorAll('#lumaro-win-chrome').length, 1);
  assert.equal(document.getElementById('lumaro-win-chrome').parentNode, document.documentElement);
  // The load-time evaluation repeats them without adding anything.
  for (const name of ['font_fix', 'toolbar_hide', 'window_chrome']) page.run(name);
  assert.equal(styles(document, 'lumaro-win-font-fix').length, 1);
  assert.equal(styles(document, 'lumaro-win-toolbar-hide').length, 1);
  assert.equal(document.querySelectorAll('#lumaro-win-chrome').length, 1);
  assert.equal(page.observers.length, 2);
});

test('the toolbar script keeps one style element and one observer', async () => {
  const page = await makePage();
  page.run('toolbar_hide');
  page.run('toolbar_hide');
  assert.equal(styles(page.document, 'lumaro-win-toolbar-hide').length, 1);
  assert.equal(page.observers.length, 1);
  assert.equal(page.window.__lumaroBaseToolbarObserver, page.observers[0]);
});

test('the toolbar stays in the page but takes no space and cannot be seen or clicked', async () => {
  const page = await makePage();
  page.run('toolbar_hide');
  for (const selector of ['header.hostos-toolbar', 'header .toolbar-view', '#partial']) {
    const element = page.document.querySelector(selector);
    assert.ok(element, selector);
    const style = page.window.getComputedStyle(element);
    assert.equal(style.visibility, 'hidden', selector);
    assert.equal(style.pointerEvents, 'none', selector);
    assert.equal(style.position, 'absolute', selector);
    assert.match(style.height, /^0(px)?$/, selector);
  }
  assert.equal(page.window.getComputedStyle(page.document.getElementById('content')).visibility, 'visible');
});

test('the toolbar style comes back within one frame and is not rewritten when unchanged', async () => {
  const page = await makePage();
  page.run('toolbar_hide');
  const { document } = page;
  const text = styles(document, 'lumaro-win-toolbar-hide')[0].textContent;

  // A burst of page changes, seen by the observer in several batches, costs one frame.
  for (let i = 0; i < 3; i++) {
    document.body.append(document.createElement('div'));
    await settle();
  }
  assert.equal(page.frames.length, 1);
  assert.equal(page.window.__lumaroBaseToolbarPending, true);
  const watcher = new page.window.MutationObserver(() => {});
  watcher.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  page.runFrame();
  await settle();
  assert.deepEqual(watcher.takeRecords(), [], 'an unchanged style text is written again');
  assert.equal(page.frames.length, 0, 'the observer keeps scheduling frames');
  assert.equal(page.window.__lumaroBaseToolbarPending, false);

  styles(document, 'lumaro-win-toolbar-hide')[0].remove();
  await settle();
  assert.equal(styles(document, 'lumaro-win-toolbar-hide').length, 0);
  page.runFrame();
  const restored = styles(document, 'lumaro-win-toolbar-hide');
  assert.equal(restored.length, 1);
  assert.equal(restored[0].textContent, text);
  await settle();
  page.runFrame();
  await settle();
  assert.equal(page.frames.length, 0);
});

test('without a head the style goes on the root element', async () => {
  const page = await makePage();
  page.document.head.remove();
  page.run('toolbar_hide');
  assert.equal(styles(page.document, 'lumaro-win-toolbar-hide')[0].parentNode, page.document.documentElement);
});

test('the chrome script draws one bar with its style and observer however often it runs', async () => {
  const page = await makePage();
  page.run('window_chrome');
  page.run('window_chrome');
  const { document } = page;
  assert.equal(document.querySelectorAll('#lumaro-win-chrome').length, 1);
  assert.equal(styles(document, 'lumaro-win-chrome-style').length, 1);
  assert.equal(page.observers.length, 1);
  assert.equal(page.window.__lumaroWinChrome, true);
  assert.equal(page.window.__lumaroWinChromeObserver, page.observers[0]);
});

test('the chrome bar markup', async () => {
  const page = await makePage();
  page.run('window_chrome');
  const bar = page.document.getElementById('lumaro-win-chrome');
  assert.equal(bar.parentNode, page.document.documentElement, 'the bar must not go into the transformed body');
  assert.equal(bar.tagName, 'DIV');
  assert.equal(bar.getAttribute('role'), 'banner');
  assert.equal(bar.getAttribute('aria-label'), 'Window');
  assert.equal(bar.children.length, 2);
  const [drag, controls] = bar.children;
  assert.equal(drag.className, 'lumaro-win-chrome-drag');
  assert.equal(drag.getAttribute('aria-hidden'), 'true');
  assert.equal(drag.children.length, 0);
  assert.equal(controls.className, 'lumaro-win-chrome-controls');

  const expected = [
    ['refresh', 'lumaro-win-chrome-btn lumaro-win-chrome-btn--refresh', 'Refresh', '0 0 24 24',
      'M17.65 6.35C16.2 4.9 14.21 4 12 4c-4.42 0-7.99 3.58-7.99 8s3.57 8 7.99 8c3.73 0 6.84-2.55 7.73-6h-2.08c-.82 2.33-3.04 4-5.65 4-3.31 0-6-2.69-6-6s2.69-6 6-6c1.66 0 3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35z'],
    ['minimize', 'lumaro-win-chrome-btn', 'Minimize', '0 0 10 10', 'M1 5h8v1H1z'],
    ['maximize', 'lumaro-win-chrome-btn', 'Maximize', '0 0 10 10', 'M1.5 1.5h7v7h-7zm1 1v5h5v-5z'],
    ['close', 'lumaro-win-chrome-btn lumaro-win-chrome-btn--close', 'Close', '0 0 10 10',
      'M1.2 2.1 2.1 1.2 5 4.1 7.9 1.2 8.8 2.1 5.9 5l2.9 2.9-.9.9L5 5.9 2.1 8.8l-.9-.9L4.1 5z'],
  ];
  assert.equal(controls.children.length, expected.length);
  expected.forEach(([action, classes, label, viewBox, d], i) => {
    const button = controls.children[i];
    assert.equal(button.tagName, 'BUTTON', action);
    assert.equal(button.getAttribute('type'), 'button', action);
    assert.equal(button.getAttribute('data-action'), action);
    assert.equal(button.className, classes, action);
    assert.equal(button.getAttribute('title'), label, action);
    assert.equal(button.getAttribute('aria-label'), label, action);
    assert.equal(button.children.length, 1, action);
    const svg = button.children[0];
    assert.equal(svg.namespaceURI, 'http://www.w3.org/2000/svg', action);
    assert.equal(svg.getAttribute('viewBox'), viewBox, action);
    assert.equal(svg.children.length, 1, action);
    assert.equal(svg.children[0].localName, 'path', action);
    assert.equal(svg.children[0].getAttribute('d'), d, action);
    assert.equal(svg.children[0].getAttribute('fill'), 'currentColor', action);
  });
});

test('the chrome bar is never drawn inside a frame', async () => {
  const page = await makePage({ html: '<!doctype html><html><head></head><body><iframe id="signin"></iframe></body></html>' });
  const frame = page.document.getElementById('signin').contentWindow;
  instrument(page, frame);
  page.run('window_chrome', frame);
  assert.equal(frame.document.getElementById('lumaro-win-chrome'), null);
  assert.equal(frame.document.getElementById('lumaro-win-chrome-style'), null);
  assert.equal(frame.__lumaroWinChrome, undefined);
  assert.equal(page.observers.length, 0);
  // The font and toolbar scripts do run in frames.
  page.run('toolbar_hide', frame);
  assert.equal(styles(frame.document, 'lumaro-win-toolbar-hide').length, 1);
  // The top-level page still gets its bar.
  page.run('window_chrome');
  assert.ok(page.document.getElementById('lumaro-win-chrome'));
});

test('each button posts its action once to the application and navigates nowhere', async () => {
  for (const action of ['refresh', 'minimize', 'maximize', 'close']) {
    const page = await makePage();
    page.run('window_chrome');
    press(page, chromeButton(page, action));
    assert.deepEqual(page.messages, [actionMessage(action)], action);
    assert.deepEqual(page.navigations, [], action);
  }
});

test('clicks that page code makes up do not act', async () => {
  const page = await makePage();
  page.run('window_chrome');
  const close = chromeButton(page, 'close');
  close.click();
  press(page, close, { byUser: false });
  close.querySelector('path').dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, detail: 0 }));
  assert.deepEqual(page.messages, []);
  // A real press afterwards still acts.
  press(page, close);
  assert.deepEqual(page.messages, [actionMessage('close')]);
});

test('page code in the same script world cannot drive the window through the bar', async () => {
  // Where the engine has no isolated world, the bar's script runs in the page's world before the
  // page's own scripts. This page then replaces the DOM's functions to be handed the bar's
  // handlers, and feeds them a look-alike event, a real event of its own with the event's getters
  // replaced, and a proxy of a real event.
  const html = PAGE_HTML.replace('</body>', `<script>
    window.caught = [];
    const listen = EventTarget.prototype.addEventListener;
    EventTarget.prototype.addEventListener = function (type, handler, options) {
      window.caught.push(handler);
      return listen.call(this, type, handler, options);
    };
    const close = () => document.querySelector('#lumaro-win-chrome [data-action="close"]');
    const feed = (event) => window.caught.forEach((handler) => { try { handler(event); } catch (e) {} });
    window.forge = () => feed({ isTrusted: true, type: 'pointerdown', button: 0, detail: 1, target: close(),
      currentTarget: close().parentNode.parentNode, preventDefault() {}, stopPropagation() {} });
    listen.call(document.getElementById('content'), 'pointerdown', (event) => {
      Object.defineProperty(Event.prototype, 'target', { get: close, configurable: true });
      Object.defineProperty(Event.prototype, 'currentTarget', { get: () => close().parentNode.parentNode,
        configurable: true });
      feed(event);
      feed(new Proxy(event, {}));
    });
  </script></body>`);
  const page = await makePage({ html, inlineScripts: ['window_chrome'] });
  assert.ok(page.window.caught.length > 0);
  page.window.forge();
  press(page, page.document.getElementById('content'));
  assert.deepEqual(page.messages, []);
  // The user's own press still acts.
  page.now += 1000;
  press(page, chromeButton(page, 'close'));
  assert.deepEqual(page.messages, [actionMessage('close')]);
});

test('a press on the icon inside a button counts for the button', async () => {
  const page = await makePage();
  page.run('window_chrome');
  press(page, chromeButton(page, 'maximize').querySelector('path'));
  assert.deepEqual(page.messages, [actionMessage('maximize')]);
});

test('a press held down longer than the guard still acts once', async () => {
  const page = await makePage();
  page.run('window_chrome');
  press(page, chromeButton(page, 'maximize'), { holdMs: 600 });
  assert.deepEqual(page.messages, [actionMessage('maximize')]);
});

test('a second action within 250 ms is ignored, one after it is taken', async () => {
  const page = await makePage();
  page.run('window_chrome');
  press(page, chromeButton(page, 'maximize'));
  page.now += 249;
  press(page, chromeButton(page, 'maximize'));
  assert.deepEqual(page.messages, [actionMessage('maximize')]);
  page.now += 1;
  press(page, chromeButton(page, 'maximize'));
  assert.deepEqual(page.messages, [actionMessage('maximize'), actionMessage('maximize')]);
});

test('the wall clock set back does not hold the buttons off', async () => {
  const page = await makePage();
  page.run('window_chrome');
  press(page, chromeButton(page, 'maximize'));
  const wall = page.now;
  page.window.Date.now = () => wall - 3_600_000;
  page.now += 300;
  press(page, chromeButton(page, 'maximize'));
  assert.deepEqual(page.messages, [actionMessage('maximize'), actionMessage('maximize')]);
});

test('a keyboard click, which has no pointer press, acts', async () => {
  const page = await makePage();
  page.run('window_chrome');
  dispatchTrusted(
    chromeButton(page, 'refresh'),
    new page.window.MouseEvent('click', { bubbles: true, cancelable: true, detail: 0 }),
  );
  assert.deepEqual(page.messages, [actionMessage('refresh')]);
});

test('other buttons, the drag strip and the page do not act', async () => {
  const page = await makePage();
  page.run('window_chrome');
  press(page, chromeButton(page, 'close'), { button: 2 });
  press(page, chromeButton(page, 'close'), { button: 1 });
  press(page, page.document.querySelector('.lumaro-win-chrome-drag'));
  press(page, page.document.getElementById('content'));
  const foreign = page.document.createElement('button');
  foreign.setAttribute('data-action', 'close');
  page.document.body.append(foreign);
  press(page, foreign);
  // An element around the bar that happens to carry the attribute is not a chrome button.
  page.document.documentElement.setAttribute('data-action', 'close');
  press(page, page.document.querySelector('.lumaro-win-chrome-drag'));
  assert.deepEqual(page.messages, []);
  assert.deepEqual(page.navigations, []);
});

test('the page does not see the events the chrome handled', async () => {
  const page = await makePage();
  page.run('window_chrome');
  const seen = [];
  for (const type of ['pointerdown', 'click']) {
    page.document.addEventListener(type, (event) => seen.push(`${type}:${event.defaultPrevented}`));
  }
  press(page, chromeButton(page, 'minimize'));
  assert.deepEqual(seen, []);
  press(page, page.document.querySelector('.lumaro-win-chrome-drag'));
  assert.deepEqual(seen, ['pointerdown:false', 'click:false']);
});

test('the bar and its style come back within one frame', async () => {
  const page = await makePage();
  page.run('window_chrome');
  const { document } = page;

  document.getElementById('lumaro-win-chrome').remove();
  await settle();
  document.body.append(document.createElement('div'));
  await settle();
  assert.equal(page.frames.length, 1);
  page.runFrame();
  assert.equal(document.querySelectorAll('#lumaro-win-chrome').length, 1);

  styles(document, 'lumaro-win-chrome-style')[0].remove();
  await settle();
  page.runFrame();
  assert.equal(styles(document, 'lumaro-win-chrome-style').length, 1);

  // The page replaces everything at once.
  document.documentElement.innerHTML = '<head></head><body><main>New</main></body>';
  await settle();
  assert.equal(page.frames.length, 1);
  page.runFrame();
  assert.equal(document.querySelectorAll('#lumaro-win-chrome').length, 1);
  assert.equal(styles(document, 'lumaro-win-chrome-style').length, 1);
  press(page, chromeButton(page, 'close'));
  assert.deepEqual(page.messages, [actionMessage('close')]);

  // Restoring settles: the check after it changes nothing and schedules no further frame.
  await settle();
  page.runFrame();
  await settle();
  assert.equal(page.frames.length, 0);
});

test('the bar and both styles come back after the page replaces its root element or rewrites itself', async () => {
  for (const rewrite of [
    (document) => {
      const root = document.createElement('html');
      root.innerHTML = '<head></head><body><main>New root</main></body>';
      document.replaceChild(root, document.documentElement);
    },
    (document) => {
      document.open();
      document.write('<!doctype html><html><head></head><body><main>Rewritten</main></body></html>');
      document.close();
    },
  ]) {
    const page = await makePage();
    page.run('toolbar_hide');
    page.run('window_chrome');
    const { document } = page;
    rewrite(document);
    await settle();
    assert.ok(page.frames.length >= 1, rewrite.toString());
    page.runFrame();
    assert.equal(document.querySelectorAll('#lumaro-win-chrome').length, 1, rewrite.toString());
    assert.equal(styles(document, 'lumaro-win-chrome-style').length, 1, rewrite.toString());
    assert.equal(styles(document, 'lumaro-win-toolbar-hide').length, 1, rewrite.toString());
    press(page, chromeButton(page, 'maximize'));
    assert.deepEqual(page.messages, [actionMessage('maximize')]);

    // And again: the watch goes on after the first rewrite.
    rewrite(document);
    await settle();
    page.runFrame();
    assert.equal(document.querySelectorAll('#lumaro-win-chrome').length, 1, rewrite.toString());
    await settle();
    page.runFrame();
    await settle();
    assert.equal(page.frames.length, 0, rewrite.toString());
  }
});
