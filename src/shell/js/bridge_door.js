// Injected by the shell at document start into the app's top-level document
// only, in the shell's own script world: the only world where the message
// handler exists. No page script runs here and no frame of another origin can
// reach this world, so the per-launch secret in this closure meets nothing
// the page defines: calls arrive as text (a primitive, whatever the page
// does), and the message is that text behind the secret, put together by
// string concatenation alone.
(function (init) {
  'use strict';
  if (window !== window.top || location.origin !== init.origin) return;
  var handler = window.webkit && window.webkit.messageHandlers[init.handler];
  if (!handler) return;
  // This document's own mark, behind the secret: a call that reaches the
  // host after the next document committed is known as this one's, not
  // taken for the next document's.
  var mark = new Uint8Array(16);
  crypto.getRandomValues(mark);
  var documentKey = Array.prototype.map.call(mark, function (b) { return (b + 256).toString(16).slice(1); }).join('');
  var prefix = init.secret + ' ' + documentKey + '\n';
  // A string of more UTF-16 units than this has more UTF-8 bytes than the
  // host takes: it is refused here, before it is copied to the host at all.
  var maxCall = init.maxMessageBytes - prefix.length;
  var tooLarge = JSON.stringify({ err: 'bridge message larger than ' + init.maxMessageBytes + ' bytes' });

  // One event object for every answer, as the page's side does for calls.
  var spare = new CustomEvent(init.answerEvent);
  function answer(id, text) {
    var event = spare || new CustomEvent(init.answerEvent);
    spare = null;
    event.initCustomEvent(init.answerEvent, false, false, id + '\n' + text);
    try {
      window.dispatchEvent(event);
    } finally {
      spare = event;
    }
  }

  // "<id>\n<call text>" from the page's bootstrap; cancelling the event tells
  // it that the call was taken.
  window.addEventListener(init.callEvent, function (e) {
    var detail = e.detail;
    if (typeof detail !== 'string') return;
    var nl = detail.indexOf('\n');
    if (nl < 0) return;
    e.preventDefault();
    var id = detail.slice(0, nl);
    if (detail.length - nl - 1 > maxCall) return answer(id, tooLarge);
    handler.postMessage(prefix + detail.slice(nl + 1)).then(
      function (text) {
        answer(id, text);
      },
      function (err) {
        answer(id, JSON.stringify({ err: String(err && err.message ? err.message : err) }));
      }
    );
  });
})(__SHELL_INIT__);
