(function () {
  'use strict';
  // The page asks for the provider's own font families, which this desktop does not have; each of
  // them is redefined as a local system font so the text neither falls back to a serif face nor
  // waits for a web font.
  var STYLE_ID = 'lumaro-win-font-fix';
  var CSS = '@font-face { font-family: "-tandor-system"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "BlinkMacSystemFont"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "SF Pro Text"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "SF Pro Display"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "SF Pro"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "SFNS Text"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "SFNSDisplay"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: ".SF NS Text"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: ".SF NS Display"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "Helvetica Neue"; src: local("Segoe UI"), local("Arial"); }@font-face { font-family: "Tandor Color Emoji"; src: local("Segoe UI Emoji"), local("Segoe UI Symbol"); }html, body, p, span, div, li, td, th, input, textarea, [contenteditable], .ck-content, .ProseMirror { font-family: "Segoe UI", "Helvetica Neue", Arial, sans-serif !important; }';

  // @include style_element.js
  function inject() {
    ensureStyleElement(STYLE_ID, CSS);
  }

  inject();
  if (!window.__lumaroWinFontFix) {
    window.__lumaroWinFontFix = true;
    document.addEventListener('DOMContentLoaded', inject);
  }
})();
