#include "shell/bridge_script.hpp"

#include <string_view>

namespace brivex::shell {
namespace {

// Calls travel as {cmd, args} through the "brivex" script-message handler; the reply is a
// JSON text {"ok": result} or {"err": rejection}. Channels serialise as "__CHANNEL__:<n>";
// the program hands their messages over in runs through the hidden `__run` (a dictionary
// {"0": channel, "1": message, "2": channel, ...}, where a message is its JSON text, or the
// pairs of a flat object's members in order, or 0 when the page may forget the channel),
// and the events through `__emit`; a page acknowledges what it consumed of a channel
// through the second handler, which answers nothing.
// A press of the first button on an element inside one marked data-brivex-drag-region (and
// not on a control) moves the window, for pages of frameless windows. `accelerated` says
// whether the window draws with the GPU.
constexpr std::string_view kAcceleratedMark = "ACCELERATED";
constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__BRIVEX__) return;
  const handler = window.webkit.messageHandlers.brivex;
  const post = (cmd, args) =>
    handler.postMessage({ cmd, args }).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  const notes = window.webkit.messageHandlers.brivexChannel;
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor() {
      Object.defineProperty(this, 'id', { value: nextChannel++, enumerable: true });
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    acknowledge(total) {
      if (channels.has(this.id)) notes.postMessage({ channel: this.id, ack: Math.floor(total) });
    }
  }
  const listeners = new Map();
  let nextListener = 1;
  const api = {
    accelerated: ACCELERATED,
    invoke: (cmd, args) => {
      let plain;
      try { plain = JSON.parse(JSON.stringify(args === undefined ? {} : args)); }
      catch (e) { return Promise.reject(String(e)); }
      return post(String(cmd), plain);
    },
    Channel,
    window: Object.freeze({
      minimize: () => post('plugin:window|minimize', {}),
    }),
    event: Object.freeze({
      listen: async (event, fn) => {
        const id = nextListener++;
        listeners.set(id, { event: String(event), fn });
        try { await post('plugin:event|listen', { event: String(event), handler: id }); }
        catch (e) { listeners.delete(id); throw e; }
        return id;
      },
      unlisten: async (event, id) => {
        listeners.delete(id);
        await post('plugin:event|unlisten', { event: String(event), eventId: id });
      },
    }),
  };
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-brivex-drag-region]')) return;
    if (e.target.closest('button, a, input, select, textarea, [contenteditable]')) return;
    e.preventDefault();
    post('plugin:window|start_dragging', {}).catch(() => {});
  }, true);
  const fromPairs = (pairs) => {
    const object = {};
    for (let i = 0; i in pairs; i += 2) object[pairs[i]] = pairs[i + 1];
    return object;
  };
  Object.defineProperty(api, '__run', { value: (run) => {
    for (let i = 0; i in run; i += 2) {
      const id = run[i];
      const value = run[i + 1];
      if (value === 0) { channels.delete(id); continue; }
      const channel = channels.get(id);
      if (!channel) continue;
      try {
        channel.onmessage(typeof value === 'string' ? JSON.parse(value) : fromPairs(value));
      } catch (e) { console.error(e); }
    }
  } });
  Object.defineProperty(api, '__emit', { value: (event, payload) => {
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== event) continue;
      try { listener.fn({ event, payload }); } catch (e) { console.error(e); }
    }
  } });
  Object.freeze(api);
  Object.defineProperty(window, '__BRIVEX__', { value: api, writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string bridge_script(bool accelerated) {
  std::string script{kBridgeScript};
  script.replace(script.find(kAcceleratedMark), kAcceleratedMark.size(),
                 accelerated ? "true" : "false");
  return script;
}

}  // namespace brivex::shell
