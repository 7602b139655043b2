// The shell's facts of this machine that several pages read: the primary GPU, the disk of the models
// folder, and the size estimate of a quantisation.
(() => {
  function primaryGpu() {
    const hw = S.overview && S.overview.hardware;
    if (!hw || hw.primary_gpu === null || hw.primary_gpu === undefined) return null;
    return (hw.gpus && hw.gpus[hw.primary_gpu]) || null;
  }

  // Whether `mount` holds the path `dir`, by whole path components and case-sensitively as Linux paths
  // are: "/home" holds "/home/u" but not "/homework" nor "/Home/u". A drive-letter path ("D:\") compares
  // without case, as its system does.
  function mountHolds(mount, dir) {
    if (/^[A-Za-z]:/.test(mount)) {
      mount = mount.toLowerCase();
      dir = dir.toLowerCase();
    }
    if (!mount || !dir.startsWith(mount)) return false;
    if (dir.length === mount.length || /[\\/]$/.test(mount)) return true;
    return dir[mount.length] === '/' || dir[mount.length] === '\\';
  }

  // The disk that holds the models folder: the longest mount point that holds the folder, else the first.
  function modelsDisk() {
    if (!S.overview) return null;
    const disks = (S.overview.hardware && S.overview.hardware.disks) || [];
    const dir = String(S.overview.models_dir || '');
    let best = null;
    for (const d of disks) {
      const mount = String(d.mount || '');
      if (mountHolds(mount, dir) && (!best || mount.length > String(best.mount).length)) best = d;
    }
    return best || disks[0] || null;
  }

  // The memory type of a hardware record's memory ("DDR5"), or nothing when the probe could not tell
  // (it then says "未知"): pages leave an unknown type out rather than print it.
  function memKind(mem) {
    const kind = String((mem && mem.kind) || '').trim();
    return kind === '未知' ? '' : kind;
  }

  // Bits per weight of a quantisation, to estimate a file size from a parameter count.
  const BPW = { Q2_K: 3.0, Q3_K_M: 3.9, Q4_K_M: 4.85, Q5_K_M: 5.7, Q6_K: 6.6, Q8_0: 8.5, F16: 16, BF16: 16 };

  function bpwOf(quant) {
    return Object.prototype.hasOwnProperty.call(BPW, quant) ? BPW[quant] : 4.85;
  }

  // The size of a quantisation: the catalog's size in GB when it has one, else parameters (billions) ×
  // bits per weight.
  function quantBytes(sizesGb, paramsB, quant) {
    const sizes = sizesGb || {};
    const gb = Number(sizes[quant]);
    if (sizes[quant] !== null && sizes[quant] !== undefined && Number.isFinite(gb)) return gb * GB;
    return num(paramsB) * 1e9 * bpwOf(quant) / 8;
  }

  const TAGS = ['对话', '编程', '看图', '推理'];

  provides('shell', { primaryGpu, mountHolds, modelsDisk, memKind, BPW, quantBytes, TAGS });
})();
