// The request layer: every model request of the front end goes through `llmFetch`, to the local model
// server straight from the page (`localFetch`, with the server's LAN key as bearer when it has one), or
// to the chosen provider through `apiFetch`, which starts `api_stream` and turns its "api-stream"
// events into a readable byte stream, so callers read both the same way. `llmComplete` gives a whole
// answer without its "<think>" blocks.
//
// Several remote requests may run at once, each under its own request id (`APIS.streams`); an id ends
// at its "end" or "error" event or its abort, and no event reaches it after that.
const APIS = (() => {
  // The request fields a provider receives; what only the local engine knows (top_k, min_p,
  // repeat_penalty, chat_template_kwargs) never leaves the page for a provider.
  const STD_PARAMS = ['temperature', 'top_p', 'max_tokens', 'presence_penalty', 'frequency_penalty', 'seed', 'stop'];

  // Request id → the handler of that request's "api-stream" events.
  const API_STREAMS = new Map();

  // A request to the local model server at `path`, with its LAN key as bearer when it has one.
  function localFetch(path, init = {}) {
    const headers = { ...(init.headers || {}) };
    const key = S.server && S.server.api_key;
    if (key) headers.Authorization = `Bearer ${key}`;
    return fetch(`http://127.0.0.1:${S.server.port}${path}`, { ...init, headers });
  }

  function llmFetch(body, signal) {
    if (usingApi()) {
      const remote = { messages: body.messages, stream: true };
      if (body.tools !== undefined) remote.tools = body.tools;
      for (const k of STD_PARAMS) if (body[k] !== undefined) remote[k] = body[k];
      return apiFetch(S.src.id, S.src.model || '', remote, signal);
    }
    return localFetch('/v1/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal,
    });
  }

  function newReqId() {
    for (;;) {
      let id = `r${Date.now().toString(36)}`;
      for (let i = 0; i < 5; i++) id += Math.floor(Math.random() * 36).toString(36);
      if (!API_STREAMS.has(id)) return id;
    }
  }

  // What an abort gives the caller: the signal's reason, as fetch gives it.
  function stopReason(signal) {
    return signal && signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError');
  }

  // A remote request through the native relay, answered like fetch: a response {ok, status, body, text()}
  // once the first event arrives; a failure before any data answers {ok: false, status: 0, provider: true}
  // with the message as its text; after data it fails the stream with the message.
  function apiFetch(provider, model, body, signal) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(stopReason(signal));
        return;
      }
      const reqId = newReqId();
      const encoder = new TextEncoder();
      let sink = null;
      let answered = false;
      let ended = false;
      const stream = new ReadableStream({
        start(controller) {
          sink = controller;
        },
      });
      const succeed = () => {
        if (answered) return;
        answered = true;
        resolve({ ok: true, status: 200, provider: true, body: stream, text: async () => '' });
      };
      const fail = (text) => {
        answered = true;
        resolve({ ok: false, status: 0, provider: true, body: null, text: async () => text });
      };
      const onAbort = () => {
        if (!API_STREAMS.has(reqId)) return;
        finish();
        invoke('api_abort', { reqId }).catch(() => {});
        if (!answered) {
          answered = true;
          reject(stopReason(signal));
        } else if (!ended) {
          ended = true;
          sink.error(stopReason(signal));
        }
      };
      const finish = () => {
        API_STREAMS.delete(reqId);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      API_STREAMS.set(reqId, (ev) => {
        if (ev.kind === 'data') {
          succeed();
          sink.enqueue(encoder.encode(String(ev.text || '')));
        } else if (ev.kind === 'end') {
          finish();
          succeed();
          ended = true;
          sink.close();
        } else if (ev.kind === 'error') {
          finish();
          if (!answered) fail(String(ev.text || ''));
          else if (!ended) {
            ended = true;
            sink.error(new Error(String(ev.text || '')));
          }
        }
      });
      if (signal) signal.addEventListener('abort', onAbort);
      invoke('api_stream', { reqId, provider, model, body }).catch((e) => {
        if (!API_STREAMS.has(reqId)) return;
        finish();
        if (!answered) fail(errText(e));
      });
    });
  }

  // Calls `onData(text)` with the text after "data:" of every line of a server-sent-event body, decoding
  // UTF-8 across chunks and cutting lines at "\n"; resolves when the body ends.
  async function readSseData(body, onData) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    const line = (raw) => {
      const t = raw.trim();
      if (t.startsWith('data:')) onData(t.slice(5).trim());
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += decoder.decode(value, { stream: true });
      let at;
      while ((at = buf.indexOf('\n')) >= 0) {
        line(buf.slice(0, at));
        buf = buf.slice(at + 1);
      }
    }
    buf += decoder.decode();
    if (buf) line(buf);
  }

  // The whole answer to `messages`, without thinking and without its "<think>…</think>" blocks, trimmed.
  async function llmComplete(messages, { maxTokens = 400, temperature = 0.6, signal } = {}) {
    const res = await llmFetch({
      messages, stream: true, max_tokens: maxTokens, temperature, chat_template_kwargs: { enable_thinking: false },
    }, signal);
    if (!res.ok) throw new Error(await res.text());
    let out = '';
    await readSseData(res.body, (data) => {
      let j;
      try {
        j = JSON.parse(data);
      } catch (e) {
        return;
      }
      const c = j && j.choices && j.choices[0] && j.choices[0].delta && j.choices[0].delta.content;
      if (typeof c === 'string') out += c;
    });
    return out.replace(/<think>[\s\S]*?<\/think>/g, '').trim();
  }

  listen('api-stream', (e) => {
    const p = e && e.payload;
    const handler = p && API_STREAMS.get(p.id);
    if (handler) handler(p);
  }).catch(() => {});

  provides('apis', { localFetch, llmFetch, readSseData, llmComplete });
  return Object.freeze({ streams: API_STREAMS, apiFetch });
})();
