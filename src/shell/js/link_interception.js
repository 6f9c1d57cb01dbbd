// Hands outside links that would open a new window (target _blank, or a
// Control/Shift click) to the system's default application. Runs after the
// page's own handlers: a click they already handled is left alone.
(function (names) {
  'use strict';
  var api = window[names.global];
  if (!api || window !== window.top) return;
  var PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try {
      url = new URL(link.href, location.href);
    } catch (err) {
      return;
    }
    if (url.origin === location.origin || PROTOCOLS.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    api.invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) {
      console.error('could not open ' + url.href + ': ' + err);
    });
  });
})(__SHELL_NAMES__);
