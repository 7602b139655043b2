// The chat store that the chat page (ui/app/chat/), the chat manager (chatmgr.js) and the send path
// (agent.js) share: the chats `S.chat.chats` and their stored form under the local-storage key "chats"
// (`saveChats`), the open chat (`curChat`, `newChat`), and the chat settings (custom system prompt and
// sampling parameters, key "chatCfg": `loadChatCfg`, `CHAT_PARAMS`). The chat page's state is
// `S.chat`.
//
// Stored chats that cannot be read are set aside under another key before anything can overwrite
// them, and a save that fails is told to the user once until a save succeeds again.
const CHATS = (() => {
  const CHAT_PARAMS = [
    { name: 'temperature', label: '温度 temperature', help: '越高越有创意、越低越严谨，常用 0.6～1.0', step: 0.1 },
    { name: 'top_p', label: 'Top P', help: '只从累计概率前 P 的词里选，常用 0.8～0.95', step: 0.05 },
    { name: 'top_k', label: 'Top K', help: '只从概率最高的 K 个词里选，常用 20～40', step: 1 },
    { name: 'min_p', label: 'Min P', help: '过滤概率太低的词，常用 0～0.05', step: 0.01 },
    { name: 'repeat_penalty', label: '重复惩罚', help: '大于 1 减少车轱辘话，常用 1.0～1.1', step: 0.05 },
    { name: 'presence_penalty', label: '话题新鲜度 presence', help: '大于 0 鼓励换新话题，常用 0～1.5', step: 0.1 },
    { name: 'max_tokens', label: '最大回复长度', help: '单次回复最多多少 token，留空 = 不限', step: 256 },
    { name: 'seed', label: '随机种子', help: '固定后同样的问题回答一样，留空 = 随机', step: 1 },
  ];

  const STORED_CHATS = 100;
  const STORED_DOC_CHARS = 30000;

  // ---- Chat records ----

  function isChatRecord(c) {
    return !!c && typeof c === 'object' && !Array.isArray(c) && typeof c.id === 'string' && Array.isArray(c.messages);
  }

  // The list stored under `key`: {list, aside, locked}. A value that is not a readable list is set
  // aside under "{key}.unreadable.{ms}" first (`aside`: that key), or, when even that fails, `locked`
  // says that no save may overwrite it. Shared with the agent's tasks.
  function readStoredList(storage, key, now = Date.now()) {
    let raw = null;
    try {
      raw = storage.getItem(key);
    } catch (e) {
      return { list: [], aside: '', locked: false };
    }
    if (raw === null) return { list: [], aside: '', locked: false };
    let list;
    try {
      list = JSON.parse(raw);
    } catch (e) {
      list = undefined;
    }
    if (Array.isArray(list)) return { list, aside: '', locked: false };
    const aside = `${key}.unreadable.${now}`;
    try {
      storage.setItem(aside, raw);
      return { list: [], aside, locked: false };
    } catch (e) {
      return { list: [], aside: '', locked: true };
    }
  }

  // The stored chats from `storage`: {chats, notice, locked}; records that are not chats, and messages
  // that are not messages, are skipped.
  function loadChats(storage, now = Date.now()) {
    const { list, aside, locked } = readStoredList(storage, 'chats', now);
    if (locked) return { chats: [], notice: '之前保存的对话记录读不出来，存储空间也不够另存一份：这次运行中的对话不会保存，以免覆盖原来的记录。', locked: true };
    if (aside) return { chats: [], notice: `之前保存的对话记录读不出来，原文已另存为「${aside}」，新的对话照常保存。`, locked: false };
    const chats = list.filter(isChatRecord).map((c) => ({
      ...c,
      messages: c.messages.filter((m) => !!m && typeof m === 'object' && (m.role === 'user' || m.role === 'assistant')),
    }));
    return { chats, notice: '', locked: false };
  }

  // The stored form of the chats: the newest 100, without consents; pictures without their data (the
  // thumbnail stays), documents cut to 30,000 characters. The chats in memory are not changed.
  function storedChats(chats) {
    return chats.slice(0, STORED_CHATS).map((c) => {
      const copy = { ...c };
      delete copy.allow;
      copy.messages = (c.messages || []).map((m) => {
        if (!Array.isArray(m.attachments) || !m.attachments.length) return m;
        return {
          ...m,
          attachments: m.attachments.map((a) => (a.kind === 'image'
            ? { ...a, data: '' }
            : { ...a, data: String(a.data || '').slice(0, STORED_DOC_CHARS) })),
        };
      });
      return copy;
    });
  }

  const loadedChats = loadChats(localStorage);

  S.chat = {
    chats: loadedChats.chats,
    id: null, // the open chat
    notice: loadedChats.notice, // why the stored chats could not be read
    locked: loadedChats.locked, // not even a copy could be set aside: nothing of this run is saved
    saveFailed: false,
    sidePrev: null, // the code block shown in the side preview: message, block, key, page, thread
    sprevFoldedList: false, // the side preview folded the chat list
  };

  function saveChats() {
    if (S.chat.locked) return;
    let ok = true;
    try {
      localStorage.setItem('chats', JSON.stringify(storedChats(S.chat.chats)));
    } catch (e) {
      ok = false;
    }
    if (!ok && !S.chat.saveFailed) toast('对话没能保存：存储空间满了。重启后最近的改动会丢失，可以删掉一些旧对话腾出空间。', 8000);
    S.chat.saveFailed = !ok;
  }

  function curChat() {
    return S.chat.chats.find((c) => c.id === S.chat.id) || null;
  }

  function newChat() {
    const chat = { id: Date.now().toString(36), title: '新对话', messages: [] };
    S.chat.chats.unshift(chat);
    S.chat.id = chat.id;
    saveChats();
    return chat;
  }

  // ---- Chat settings ----

  function loadChatCfg() {
    const cfg = store.get('chatCfg', null);
    const ok = cfg && typeof cfg === 'object';
    return {
      system: ok && typeof cfg.system === 'string' ? cfg.system : '',
      params: ok && cfg.params && typeof cfg.params === 'object' ? cfg.params : {},
    };
  }

  function setParamCount(cfg) {
    return CHAT_PARAMS.filter((p) => typeof cfg.params[p.name] === 'number').length;
  }

  function chatCfgActive() {
    const cfg = loadChatCfg();
    return cfg.system.trim() !== '' || setParamCount(cfg) > 0;
  }

  provides('chat', { CHAT_PARAMS, saveChats, curChat, newChat, loadChatCfg, chatCfgActive });
  return Object.freeze({ readStoredList, isChatRecord, loadChats, storedChats, setParamCount });
})();
