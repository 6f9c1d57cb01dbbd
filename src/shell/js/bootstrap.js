// Injected by the shell at document start into the app's top-level document
// only, in the page's own script world. It defines the page's bridge object
// (window[init.global]: invoke, listen, Channel, config) and the document's
// cookie store. It holds no secret and cannot reach the message handler: each
// call goes as text, in a DOM event on this window, to the door script in the
// shell's own world, which adds the secret and posts it. Only scripts of this
// document can dispatch events here; frames of other origins cannot.
(function (init) {
  'use strict';
  if (window !== window.top || location.origin !== init.origin) return;
  // Taken now, before any page script runs: the page may replace them later.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var dispatch = window.dispatchEvent.bind(window);
  var CallEvent = CustomEvent;
  var pending = new Map();
  var nextCall = 1;
  // Browsers cut cookie lifetimes to 400 days; so does the host.
  var MAX_AGE_MS = 400 * 24 * 3600 * 1000;

  // The door answers "<id>\n<answer text>" in an event of its own; the call's
  // promise is settled right here, with no promise of the text in between.
  window.addEventListener(init.answerEvent, function (e) {
    var detail = e.detail;
    if (typeof detail !== 'string') return;
    var nl = detail.indexOf('\n');
    var id = Number(detail.slice(0, nl));
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var answer;
    try {
      answer = parse(detail.slice(nl + 1));
    } catch (err) {
      return call.reject(String(err && err.message ? err.message : err));
    }
    if ('err' in answer) call.reject(answer.err);
    else call.resolve(answer.ok);
  });

  // One event object carries every call: a new one per call costs a wrapper
  // in each world. A call made while it is being dispatched (from a listener
  // of the page's) gets an event of its own.
  var spare = new CallEvent(init.callEvent);

  // Resolves to the command's value or rejects with its error text. The door
  // takes "<id>\n<call text>" and cancels the event to say it did.
  function send(cmd, args) {
    var text = '{"cmd":' + stringify(cmd) + ',"args":' + stringify(args) + '}';
    var id = nextCall++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      var event = spare || new CallEvent(init.callEvent);
      spare = null;
      event.initCustomEvent(init.callEvent, false, true, id + '\n' + text);
      var taken;
      try {
        taken = !dispatch(event);
      } finally {
        spare = event;
      }
      if (!taken && pending.delete(id)) reject('the bridge is not available in this document');
    });
  }

  function invoke(cmd, args) {
    try {
      return send(String(cmd), args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
  }

  var listeners = new Map();
  function listen(event, fn) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = { fn: fn };
    set.add(entry);
    return Promise.resolve(function unlisten() {
      set.delete(entry);
    });
  }
  function emitToPage(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try {
        entry.fn({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var channels = new Map();
  var nextChannel = 1;
  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage || function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () {
    return { __channel: this.id };
  };
  Channel.prototype.close = function () {
    channels.delete(this.id);
  };
  function channelMessage(id, message) {
    var ch = channels.get(id);
    if (ch) ch.onmessage(message);
  }

  // document.cookie with browser semantics for name=value, max-age, expires.
  var jar = new Map();
  init.cookies.forEach(function (c) {
    jar.set(c.name, { value: c.value, expires: c.expires });
  });
  function parseCookie(text, now) {
    var parts = String(text).split(';');
    var pair = parts[0];
    var eq = pair.indexOf('=');
    var name = eq < 0 ? '' : pair.slice(0, eq).trim();
    var value = (eq < 0 ? pair : pair.slice(eq + 1)).trim();
    var maxAge = null;
    var expires = null;
    for (var i = 1; i < parts.length; i++) {
      var at = parts[i].indexOf('=');
      var key = (at < 0 ? parts[i] : parts[i].slice(0, at)).trim().toLowerCase();
      var val = at < 0 ? '' : parts[i].slice(at + 1).trim();
      if (key === 'max-age' && /^-?\d+$/.test(val)) {
        var n = Number(val);
        maxAge = n <= 0 ? 0 : now + Math.min(n * 1000, MAX_AGE_MS);
      } else if (key === 'expires') {
        var t = Date.parse(val);
        if (!isNaN(t)) expires = Math.min(t, now + MAX_AGE_MS);
      }
    }
    return { name: name, value: value, expires: maxAge !== null ? maxAge : expires };
  }
  // The changes of one task go to the host as one report, which it writes
  // as one replacement of its file: a renewal's three cookies are kept
  // together or not at all, never a new access token with an old refresh one.
  var unsent = null;
  var schedule = queueMicrotask.bind(window);
  function report() {
    var changes = unsent;
    unsent = null;
    send('__cookie', { changes: changes }).catch(function (error) {
      console.error('The cookies could not be saved: ' + error);
    });
  }
  function setCookie(text) {
    var now = Date.now();
    var c = parseCookie(text, now);
    if (c.name === '' && c.value === '') return;
    if (c.expires !== null && c.expires <= now) jar.delete(c.name);
    else jar.set(c.name, { value: c.value, expires: c.expires });
    if (unsent === null) {
      unsent = [];
      schedule(report);
    }
    unsent.push(c);
  }
  function cookieText() {
    var now = Date.now();
    var out = [];
    jar.forEach(function (c, name) {
      if (c.expires !== null && c.expires <= now) jar.delete(name);
      else out.push(name === '' ? c.value : name + '=' + c.value);
    });
    return out.join('; ');
  }
  Object.defineProperty(Document.prototype, 'cookie', {
    configurable: true,
    enumerable: true,
    get: function () {
      return this === document ? cookieText() : '';
    },
    set: function (text) {
      if (this === document) setCookie(text);
    },
  });

  Object.defineProperty(window, init.global, {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      Channel: Channel,
      config: Object.freeze(init.config),
      __emit: emitToPage,
      __channel: channelMessage,
    }),
    writable: false,
    configurable: false,
  });
})(__SHELL_INIT__);
