// The tools of the user's MCP servers as tools the model can call (the `MCP` object), the chat tool
// panel's MCP group, and the configuration edits the MCP window makes (templates, switches).
//
// `MCP` (the closure's value), used by the chat's tool rounds and by the agent page:
// - `list`: the last `mcp_status` answer; `map`: model tool name → {server, tool, desc, schema, auto,
//   autoTools}, rebuilt by `index()` from the ready servers only; `off`: server names switched off
//   for chat and agent (stored under "mcpOff").
// - `refresh()` → the list (a failing status counts as none). Overlapping refreshes: the last answer
//   wins.
// - `def(name)`: the entry of a model tool name whose server is switched on, else null: the one test
//   whether a name is a callable MCP tool. `count()`, `schemas()` follow the same switch.
// - `schemas()`: OpenAI "function" definitions; each schema is a spread copy (never `Object.assign`,
//   which would let a parsed "__proto__" member set the prototype).
// - `label(name, args)`: "{server} · {tool}" and the first non-blank text argument (30 characters).
// - `confirm(holder, name, args, signal)` → true to run: servers marked `autoApprove`, and the tools
//   listed in `auto_approve_tools`, run without asking; else "mcp:{server}" in `holder.allow`, else the
//   consent question (`askConfirm`); "always" is remembered in `holder.allow`.
// - `call(name, args)` → {text, images}: "工具报错：" before a tool-side error, the text cut at 60,000
//   characters with a note; only data URLs of picture types count as pictures. Throws "没有这个工具："
//   for a name not in the map, and the native error text of a failed call.
//
// Model tool names hold only A-Z, a-z, 0-9, "_" and "-", at most 64 characters: "mcp_" + clean(server)
// + "__" + clean(tool); a name too long or already taken becomes its first 57 characters, "_" and a
// short hash of "server/tool".
const MCP = (() => {
  const MCP_NAME_MAX = 64;
  const MCP_TEXT_MAX = 60000;
  const MCP_DETAIL_CHARS = 1500;
  const MCP_DESC_MAX = 1024;

  function mcpClean(text) {
    return String(text).replace(/[^A-Za-z0-9_-]/gu, '_').replace(/_+/g, '_');
  }

  // h = h × 31 + code point, modulo 2^32, written in base 36; its first five digits.
  function mcpHash(text) {
    let h = 0;
    for (const ch of String(text)) h = (h * 31 + ch.codePointAt(0)) % 4294967296;
    return h.toString(36).slice(0, 5);
  }

  // The model tool name of tool `tool` of server `server`, given the names already taken (a Map).
  function mcpToolName(server, tool, taken) {
    const name = `mcp_${mcpClean(server)}__${mcpClean(tool)}`;
    if (name.length <= MCP_NAME_MAX && !taken.has(name)) return name;
    return `${name.slice(0, 57)}_${mcpHash(`${server}/${tool}`)}`;
  }

  function isPlainObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function ownMember(obj, key) {
    return isPlainObject(obj) && Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined;
  }

  // The parameters of an MCP tool as sent to the model.
  function mcpParameters(schema) {
    let params = isPlainObject(schema) ? { ...schema } : {};
    if (ownMember(params, 'type') !== 'object') params = { type: 'object', properties: {} };
    if (ownMember(params, 'properties') === undefined) params.properties = {};
    delete params.$schema;
    return params;
  }

  // Only data URLs of picture types are pictures: anything else a server sends is dropped.
  const MCP_PICTURE = /^data:image\/[a-z0-9.+-]{1,40};base64,[A-Za-z0-9+/=]*$/i;

  // The text and pictures of an `mcp_call` answer as the model and the steps get them.
  function mcpResult(answer) {
    const a = isPlainObject(answer) ? answer : {};
    let text = typeof a.text === 'string' ? a.text : '';
    if (a.is_error === true) text = `工具报错：${text}`; // i18n-ignore: goes to the model
    if (text.length > MCP_TEXT_MAX) text = `${text.slice(0, MCP_TEXT_MAX)}\n……（内容太长，后面的省略了）`; // i18n-ignore: goes to the model
    const images = Array.isArray(a.images) ? a.images.filter((u) => typeof u === 'string' && MCP_PICTURE.test(u)) : [];
    return { text, images };
  }

  function mcpStoredOff() {
    const v = store.get('mcpOff', []);
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  }

  const registry = {
    list: [],
    map: new Map(),
    off: mcpStoredOff(),

    on(server) {
      return !this.off.has(server);
    },

    setOn(server, on) {
      if (on) this.off.delete(server);
      else this.off.add(server);
      store.set('mcpOff', [...this.off]);
      this.index();
    },

    // Takes a status list (the answer of `mcp_status`, `mcp_save_config` or `mcp_restart`).
    take(list) {
      this.list = Array.isArray(list) ? list.filter(isPlainObject) : [];
      this.index();
      return this.list;
    },

    async refresh() {
      let list = [];
      try {
        list = await invoke('mcp_status', {});
      } catch (e) {
        list = [];
      }
      return this.take(list);
    },

    index() {
      const map = new Map();
      for (const s of this.list) {
        if (s.state !== 'ready' || !Array.isArray(s.tools)) continue;
        const server = String(s.name);
        const autoTools = Array.isArray(s.auto_approve_tools) ? s.auto_approve_tools.map(String) : [];
        for (const t of s.tools) {
          if (!isPlainObject(t)) continue;
          const tool = String(t.name);
          map.set(mcpToolName(server, tool, map), {
            server,
            tool,
            desc: typeof t.description === 'string' ? t.description : '',
            schema: t.input_schema,
            auto: s.auto_approve === true,
            autoTools,
          });
        }
      }
      this.map = map;
    },

    def(name) {
      const entry = this.map.get(name);
      return entry && this.on(entry.server) ? entry : null;
    },

    count() {
      let n = 0;
      for (const e of this.map.values()) if (this.on(e.server)) n += 1;
      return n;
    },

    schemas() {
      const out = [];
      for (const [name, e] of this.map) {
        if (!this.on(e.server)) continue;
        const description = [...`[MCP · ${e.server}] ${e.desc}`].slice(0, MCP_DESC_MAX).join('');
        out.push({ type: 'function', function: { name, description, parameters: mcpParameters(e.schema) } });
      }
      return out;
    },

    label(name, args) {
      const e = this.map.get(name);
      if (!e) return String(name);
      const a = isPlainObject(args) ? args : {};
      const first = Object.keys(a).map((k) => a[k]).find((v) => typeof v === 'string' && v.trim() !== '');
      if (first === undefined) return `${e.server} · ${e.tool}`;
      const chars = [...first];
      return `${e.server} · ${e.tool}「${chars.length > 30 ? `${chars.slice(0, 30).join('')}…` : first}」`;
    },

    async confirm(holder, name, args, signal) {
      const e = this.map.get(name);
      if (!e) return false;
      if (e.auto || e.autoTools.includes(e.tool)) return true;
      const group = `mcp:${e.server}`;
      if (holder && isPlainObject(holder.allow) && ownMember(holder.allow, group) === true) return true;
      let detail;
      try {
        detail = JSON.stringify(args, null, 2);
      } catch (err) {
        detail = undefined;
      }
      if (typeof detail !== 'string') detail = String(args);
      if (detail.length > MCP_DETAIL_CHARS) detail = `${detail.slice(0, MCP_DETAIL_CHARS)}\n……`;
      const answer = await askConfirm({
        title: `模型想调用「${e.server}」的工具 ${e.tool}`,
        body: 'MCP 服务可以操作对应的软件或数据（比如在 Blender 里建模、读写文件），请确认再允许。',
        detail: TOOLS.visibleText(detail, true),
        lang: 'json',
        alwaysLabel: `这次不再询问「${e.server}」的工具`,
      }, signal);
      if (answer === 'always') {
        if (!isPlainObject(holder.allow)) holder.allow = {};
        holder.allow[group] = true;
      }
      return answer === 'once' || answer === 'always';
    },

    async call(name, args) {
      const e = this.map.get(name);
      if (!e) throw new Error(`没有这个工具：${name}`); // i18n-ignore: goes to the model
      const answer = await invoke('mcp_call', { server: e.server, tool: e.tool, args: isPlainObject(args) ? args : {} });
      return mcpResult(answer);
    },
  };

  // ---- Configuration edits of the MCP window ----

  const MCP_DEFAULT_CONFIG = '{\n  "mcpServers": {\n  }\n}';

  const MCP_TEMPLATES = [
    {
      key: 'blender',
      name: 'Blender',
      needs: 'uv',
      note: '让模型在 Blender 里建模、改材质、摆场景、执行 Python。还要在 Blender 里装 blender-mcp 插件（addon.py）并点「Connect to MCP server」',
      entry: { command: 'uvx', args: ['blender-mcp'] },
    },
    {
      key: 'browser',
      name: '浏览器（Playwright）',
      needs: 'node',
      note: '让模型打开网页、点击、填表、截图（会打开一个独立的浏览器窗口）',
      entry: { command: 'npx', args: ['-y', '@playwright/mcp@latest'] },
    },
    {
      key: 'files',
      name: '文件系统',
      needs: 'node',
      note: '让模型在指定的文件夹里读写、搜索、移动文件（把最后一个参数改成你的文件夹）',
      entry: {
        command: 'npx',
        args: ['-y', '@modelcontextprotocol/server-filesystem', TOOLS.OS_NAME === 'Windows' ? 'C:\\Users\\你的用户名\\Documents' : '/home/你的用户名/Documents'], // i18n-ignore: configuration text
      },
    },
    {
      key: 'remote',
      name: '网络上的 MCP 服务',
      needs: '',
      note: '服务商给的 MCP 网址（Streamable HTTP；以 /sse 结尾的旧版也支持），需要令牌的写在 headers 里',
      entry: { url: 'https://mcp.example.com/mcp', headers: { Authorization: 'Bearer 在这里填你的令牌' } }, // i18n-ignore: configuration text
    },
  ];

  // The configuration text as an object: {ok, obj}; an empty text is {}, anything but an object fails.
  function mcpParseConfig(text) {
    if (!String(text).trim()) return { ok: true, obj: {} };
    try {
      const obj = JSON.parse(text);
      return isPlainObject(obj) ? { ok: true, obj } : { ok: false };
    } catch (e) {
      return { ok: false };
    }
  }

  // The text with template `key` added: {text, name} or {err}. Servers kept under "servers", or standing
  // at the top level, move under "mcpServers" beside the new entry.
  function mcpAddTemplate(text, key) {
    const tpl = MCP_TEMPLATES.find((t) => t.key === key);
    const parsed = mcpParseConfig(text);
    if (!tpl || !parsed.ok) return { err: '配置不是合法的 JSON，先改好再添加模板' };
    let obj = parsed.obj;
    if (ownMember(obj, 'mcpServers') === undefined) obj = { mcpServers: ownMember(obj, 'servers') !== undefined ? obj.servers : obj };
    if (!isPlainObject(obj.mcpServers)) return { err: '配置不是合法的 JSON，先改好再添加模板' };
    const servers = obj.mcpServers;
    let name = tpl.key;
    for (let n = 2; Object.prototype.hasOwnProperty.call(servers, name); n++) name = `${tpl.key}${n}`;
    servers[name] = JSON.parse(JSON.stringify(tpl.entry));
    return { text: JSON.stringify(obj, null, 2), name };
  }

  // The text with `change` applied to server `name`'s entry: {text}, {same: true} when there is no such
  // entry, or {err}.
  function mcpPatchText(text, name, change) {
    const parsed = mcpParseConfig(text);
    if (!parsed.ok) return { err: '配置不是合法的 JSON，先改好再操作' };
    const obj = parsed.obj;
    const map = ownMember(obj, 'mcpServers') !== undefined ? obj.mcpServers : ownMember(obj, 'servers') !== undefined ? obj.servers : obj;
    const entry = ownMember(map, name);
    if (!isPlainObject(entry)) return { same: true };
    change(entry);
    return { text: JSON.stringify(obj, null, 2) };
  }

  // The registry, with the pure rules the window and the tests use.
  return Object.assign(registry, {
    NAME_MAX: MCP_NAME_MAX, TEMPLATES: MCP_TEMPLATES, DEFAULT_CONFIG: MCP_DEFAULT_CONFIG, toolName: mcpToolName, hash: mcpHash,
    result: mcpResult, parameters: mcpParameters, parseConfig: mcpParseConfig, addTemplate: mcpAddTemplate, patchText: mcpPatchText,
  });
})();
