(function () {
  'use strict';
  // The page's own toolbar is shrunk to nothing rather than removed: the page measures it to lay
  // out its buttons and rebuilds half a toolbar when the element is gone.
  var STYLE_ID = 'lumaro-win-toolbar-hide';
  // The rule is toolbar_hide.css, put in here by the build (the chrome script opens with it too).
  var CSS = '@toolbar_hide.css@';

  // @include style_element.js
  function inject() {
    ensureStyleElement(STYLE_ID, CSS);
  }

  inject();
  if (!window.__lumaroBaseToolbarObserver) {
    var observer = new MutationObserver(function () {
      if (window.__lumaroBaseToolbarPending) return;
      window.__lumaroBaseToolbarPending = true;
      requestAnimationFrame(function () {
        window.__lumaroBaseToolbarPending = false;
        inject();
      });
    });
    // The document, not its root element: the root may be replaced, or rewritten by
    // document.open().
    observer.observe(document, { childList: true, subtree: true });
    window.__lumaroBaseToolbarObserver = observer;
  }
})();
