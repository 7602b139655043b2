// The kit's local storage as JSON. Unavailable or full storage never stops the interface: reads give
// the fallback, writes are dropped.
(() => {
  const store = {
    get(key, fallback) {
      try {
        const raw = localStorage.getItem(key);
        return raw === null ? fallback : JSON.parse(raw);
      } catch (e) {
        return fallback;
      }
    },
    set(key, value) {
      try {
        localStorage.setItem(key, JSON.stringify(value));
      } catch (e) {
        // Storage full or unavailable.
      }
    },
  };

  provides('kit', { store });
})();
