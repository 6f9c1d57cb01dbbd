// Pressing on an element marked with the app's drag attribute (the element
// itself, not a button inside it) moves the window; a double press toggles
// maximize.
(function (names) {
  'use strict';
  var api = window[names.global];
  if (!api || window !== window.top) return;
  document.addEventListener('mousedown', function (e) {
    var el = e.target;
    if (e.button !== 0 || !el || !el.hasAttribute || !el.hasAttribute(names.dragAttribute)) return;
    e.preventDefault();
    var command = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    api.invoke(command).catch(function (err) {
      console.error(command + ': ' + err);
    });
  });
})(__SHELL_NAMES__);
