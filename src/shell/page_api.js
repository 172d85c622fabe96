// The page API of the desktop window: window.kelShell. Injected by the shell
// at document start into the top frame of the application's own origin only.
(() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'kel:' || location.host !== 'app') return;
  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.kel) return;

  // Taken now, before any page script runs, so that later changes to
  // window.webkit cannot redirect the calls. The token proves the sender.
  const handler = window.webkit.messageHandlers.kel;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse.bind(JSON);
  const token = '__KEL_BRIDGE_TOKEN__';
  const listeners = new Map();
  const maxDepth = 128;
  const maxValues = 1000000;

  // What JSON cannot carry, named for the rejection; nothing when all of it can
  // be sent. The shell would never answer a message that fails on the way.
  function unsendable(root) {
    let values = 0;
    const open = new Set();
    const walk = (value, depth) => {
      if (++values > maxValues) return 'more than ' + maxValues + ' values';
      switch (typeof value) {
        case 'function': return 'a function';
        case 'symbol': return 'a Symbol';
        case 'bigint': return 'a BigInt';
        case 'object': break;
        default: return null;
      }
      if (value === null) return null;
      if (depth >= maxDepth) return 'arrays and objects nested deeper than ' + maxDepth + ' levels';
      if (open.has(value)) return 'a value that contains itself';
      open.add(value);
      for (const key of Object.keys(value)) {
        const found = walk(value[key], depth + 1);
        if (found) return found;
      }
      open.delete(value);
      return null;
    };
    try {
      return walk(root, 1);  // the message around the arguments is the first level
    } catch (error) {
      return 'a value that cannot be read (' + (error instanceof Error ? error.message : String(error)) + ')';
    }
  }

  async function send(cmd, args) {
    const problem = unsendable(args);
    if (problem) throw 'The arguments of ' + cmd + ' cannot be sent: they hold ' + problem + '.';
    // The shell answers with the JSON text of its reply: parsing it here is far cheaper for a
    // large answer than receiving it as a value.
    const text = await post({ cmd, args: args === undefined ? {} : args, token });
    let answer = null;
    try {
      answer = typeof text === 'string' ? parse(text) : null;
    } catch {
      answer = null;
    }
    if (answer !== null && typeof answer === 'object' && answer.ok === true) return answer.value;
    if (answer !== null && typeof answer === 'object' && answer.ok === false) throw answer.error;
    throw 'Unexpected answer from the shell';
  }

  const api = {
    invoke(command, args) {
      const plain = args === undefined || args === null || (typeof args === 'object' && !Array.isArray(args));
      if (typeof command !== 'string' || !plain) {
        return Promise.reject('invoke needs a command name and an object of arguments');
      }
      return send(command, args === null ? {} : args);
    },
    listen(event, callback) {
      if (typeof callback !== 'function') throw new TypeError('listen needs a function');
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
        if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
      };
    },
    app: {
      getVersion: () => send('shell:app_version', {}),
      getName: () => send('shell:app_name', {}),
    },
    clipboard: {
      writeText: (text) => send('shell:clipboard_write', { text }),
      readText: () => send('shell:clipboard_read', {}),
    },
    dialog: {
      open: (options) => send('shell:dialog_open', options || {}),
      save: (options) => send('shell:dialog_save', options || {}),
      confirm: (message, options) => send('shell:dialog_confirm', { ...(options || {}), message }),
    },
    openExternal: (target) => send('shell:open_external', { target }),
    // Called by the shell for every event; one failing listener does not stop the others.
    __dispatch(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of [...set]) {
        try {
          entry(payload);
        } catch (error) {
          console.error('Listener of ' + event + ' failed:', error);
        }
      }
    },
    // Called by the shell with the JSON text of a batch of events: [[name, payload], ...].
    __dispatchBatch(text) {
      let entries = [];
      try {
        entries = parse(text);
      } catch (error) {
        console.error('Unreadable events from the shell:', error);
      }
      for (const [event, payload] of entries) api.__dispatch(event, payload);
    },
  };

  Object.freeze(api.app);
  Object.freeze(api.clipboard);
  Object.freeze(api.dialog);
  Object.defineProperty(window, 'kelShell', { value: Object.freeze(api), enumerable: true });
})();
