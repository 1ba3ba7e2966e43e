  // Puts `css` into the style element `id`, made in the head (else the root element) when the
  // document has none yet. Unchanged text is not written again: an observer of the document sees
  // this element too, and a write on every call would wake it again on every frame and starve the
  // renderer.
  function ensureStyleElement(id, css) {
    var style = document.getElementById(id);
    if (!style) {
      var parent = document.head || document.documentElement;
      // A document this young has no element to hold the style yet; the script runs again later.
      if (!parent) return;
      style = document.createElement('style');
      style.id = id;
      parent.appendChild(style);
    }
    if (style.textContent !== css) style.textContent = css;
  }

