// Injected by the shell at document start into the app's top-level document
// only. It defines the page's bridge object (window[init.global]: invoke,
// listen, Channel, config) and the document's cookie store. The per-launch
// secret stays in this closure: frames of other origins can reach the message
// handler, but without the secret every call they make is refused by the host.
(function (init) {
  'use strict';
  if (window !== window.top || location.origin !== init.origin) return;
  var handler = window.webkit && window.webkit.messageHandlers[init.handler];
  if (!handler) return;
  // Taken now, before any page script runs: a script that later replaces
  // JSON.stringify or postMessage would otherwise see the secret go by.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var post = handler.postMessage.bind(handler);
  // Browsers cut cookie lifetimes to 400 days; so does the host.
  var MAX_AGE_MS = 400 * 24 * 3600 * 1000;

  function send(cmd, args) {
    return post(stringify({ secret: init.secret, cmd: cmd, args: args }));
  }

  function invoke(cmd, args) {
    var reply;
    try {
      reply = send(String(cmd), args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return reply.then(
      function (text) {
        var answer = parse(text);
        if ('err' in answer) throw answer.err;
        return answer.ok;
      },
      function (e) {
        throw String(e && e.message ? e.message : e);
      }
    );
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
  function setCookie(text) {
    var now = Date.now();
    var c = parseCookie(text, now);
    if (c.name === '' && c.value === '') return;
    if (c.expires !== null && c.expires <= now) jar.delete(c.name);
    else jar.set(c.name, { value: c.value, expires: c.expires });
    send('__cookie', c).catch(function () {});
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
