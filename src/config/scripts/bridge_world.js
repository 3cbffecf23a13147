// The shell's half of the page bridge. It runs in the shell's own script
// world of the top frame only, the one place that reaches the native message
// handler; the page's half talks to it through DOM events carrying JSON text.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.corvane;
  if (!native) return;
  const answer = (id, ok, value) =>
    window.dispatchEvent(new CustomEvent('corvane:reply', { detail: JSON.stringify({ id, ok, value }) }));
  window.addEventListener('corvane:invoke', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    if (!request || typeof request.name !== 'string') return;
    native.postMessage(JSON.stringify({ name: request.name, args: request.args ?? {} })).then(
      (value) => answer(request.id, true, value),
      (error) => answer(request.id, false, error && error.message !== undefined ? error.message : String(error)),
    );
  });
})();
