// The page's door to the native side, window.__CORVANE__:
//   invoke(name, args) -> Promise of the answer; rejects with the error text
//   listen(eventName, handler) -> Promise of an unlisten function; the
//     handler gets each event's payload
//   label: the label of the window the page runs in
//   fonts: the font families installed on this machine (see shell/fonts.hpp)
(() => {
  if (window.__CORVANE__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextRequest = 0;
  let nextListener = 0;
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch (_) {
      return undefined;
    }
  };
  window.addEventListener('corvane:reply', (event) => {
    const reply = typeof event.detail === 'string' ? parse(event.detail) : undefined;
    const entry = reply && pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (reply.ok) entry.resolve(typeof reply.value === 'string' ? parse(reply.value) : reply.value);
    else entry.reject(String(reply.value));
  });
  window.addEventListener('corvane:event', (event) => {
    const message = typeof event.detail === 'string' ? parse(event.detail) : undefined;
    if (!message) return;
    for (const entry of [...listeners.values()]) {
      if (entry.event !== message.event) continue;
      try {
        entry.handler(message.payload);
      } catch (error) {
        console.error(error);
      }
    }
  });
  const invoke = (name, args) =>
    new Promise((resolve, reject) => {
      const id = ++nextRequest;
      pending.set(id, { resolve, reject });
      const detail = JSON.stringify({ id, name, args: args === undefined ? {} : args });
      window.dispatchEvent(new CustomEvent('corvane:invoke', { detail }));
    });
  const listen = (eventName, handler) => {
    const id = ++nextListener;
    listeners.set(id, { event: eventName, handler });
    const unlisten = () => {
      if (!listeners.delete(id)) return Promise.resolve();
      return invoke('plugin:event|unlisten', { event: eventName, eventId: id });
    };
    return invoke('plugin:event|listen', { event: eventName, handler: id }).then(
      () => unlisten,
      (error) => {
        listeners.delete(id);
        throw error;
      },
    );
  };
  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({
      invoke,
      listen,
      label: window.__CORVANE_WINDOW_LABEL__,
      fonts: Object.freeze([...(window.__CORVANE_FONTS__ ?? [])]),
    }),
    configurable: false,
    writable: false,
  });
})();
