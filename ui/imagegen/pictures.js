// Pictures in the page: choosing files with the page's own chooser, reading them, and preparing them
// for a job. Every preparation draws on an off-screen canvas and answers a JPEG data URL (quality
// 0.92, no transparency), so what the engine receives is always a picture it can decode, whatever the
// user chose.
//
//   choosePictures(types, multiple)  the chosen files (an <input type=file>), [] when none
//   fileData(file)            the file as a data URL ('' when it cannot be read)
//   loadPicture(src)          a decoded <img>; rejects when the source is no picture
//   fitImage(src, w, h)       w × h on black, the picture scaled to cover it and centred (the overflow
//                             cropped equally on both sides)
//   prepRef(src)              {w, h, data}: a reference picture at about one megapixel (IMG_RULES.refSize);
//                             fails with "图片读取失败"
//   toJpeg(src, limit)        the picture stretched to multiples of 8, the longer side at most `limit`,
//                             on white; '' when it does not load
(() => {
  // The picture types the choosers offer, by extension and media type.
  const PICTURE_TYPES = Object.freeze({
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', bmp: 'image/bmp',
  });

  function choosePictures(exts, multiple = false) {
    return new Promise((resolve) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.multiple = multiple;
      input.accept = exts.flatMap((e) => [`.${e}`, PICTURE_TYPES[e]]).join(',');
      input.className = 'hidden';
      input.addEventListener('change', () => {
        resolve(Array.from(input.files || []));
        input.remove();
      });
      input.addEventListener('cancel', () => {
        resolve([]);
        input.remove();
      });
      document.body.appendChild(input);
      input.click();
    });
  }

  function fileData(file) {
    return new Promise((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result || ''));
      reader.onerror = () => resolve('');
      reader.readAsDataURL(file);
    });
  }

  function loadPicture(src) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => (img.naturalWidth > 0 ? resolve(img) : reject(new Error('图片读取失败')));
      img.onerror = () => reject(new Error('图片读取失败'));
      img.src = src;
    });
  }

  function canvasOf(w, h, fill) {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    g.fillStyle = fill;
    g.fillRect(0, 0, w, h);
    return { canvas, g };
  }

  function drawCover(img, w, h) {
    const { canvas, g } = canvasOf(w, h, '#000');
    const s = Math.max(w / img.naturalWidth, h / img.naturalHeight);
    const dw = img.naturalWidth * s;
    const dh = img.naturalHeight * s;
    g.drawImage(img, (w - dw) / 2, (h - dh) / 2, dw, dh);
    return canvas.toDataURL('image/jpeg', 0.92);
  }

  async function fitImage(src, w, h) {
    return drawCover(typeof src === 'string' ? await loadPicture(src) : src, w, h);
  }

  async function prepRef(src) {
    let img;
    try {
      img = await loadPicture(src);
    } catch (e) {
      throw new Error('图片读取失败');
    }
    const { w, h } = IMG_RULES.refSize(img.naturalWidth, img.naturalHeight);
    return { w, h, data: drawCover(img, w, h) };
  }

  async function toJpeg(src, limit) {
    try {
      const img = await loadPicture(src);
      const { w, h } = IMG_RULES.jpegSize(img.naturalWidth, img.naturalHeight, limit);
      const { canvas, g } = canvasOf(w, h, '#fff');
      g.drawImage(img, 0, 0, w, h);
      return canvas.toDataURL('image/jpeg', 0.92);
    } catch (e) {
      return '';
    }
  }

  provides('imagegen', { choosePictures, fileData, loadPicture, fitImage, prepRef, toJpeg });
})();
