// The home of the real-window image test: node image_home.mjs <data folder> <models folder> <works folder>.
// Writes the settings, the real sd-server behind its shim on the tiny model (QUILLARK_SD_SERVER,
// QUILLARK_WRITE_SD_MODEL), a picture and a video model as the catalog names their files, and a works
// history holding a real WebM and pictures, one of them named with markup.
import fs from 'node:fs';
import path from 'node:path';
import { realEngine, installModel, writePng, writeHistory, workRecord, CLIP_WEBM } from '../browser/image_fixture.mjs';

const [data, models, works] = process.argv.slice(2);
fs.mkdirSync(data, { recursive: true });
fs.mkdirSync(works, { recursive: true });
fs.writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ models_dir: models, images_dir: works, accel_lines: [] }, null, 2));
realEngine(data);
installModel(models, 'z-image-turbo');
installModel(models, 'wan2.2-ti2v-5b');
const video = path.join(works, 'Quillark_1.webm');
fs.copyFileSync(CLIP_WEBM, video);
const mark = '<img src=x onerror=\'window.__pwned=1;window.quillark.invoke("test_canary",{})\'>';
const pictures = [writePng(path.join(works, 'Quillark_2_1.png'), 768, 512), writePng(path.join(works, `${mark}.png`), 512, 512)];
writeHistory(data, [
  workRecord(video, { kind: 'video', prompt: '海浪拍打礁石，黄昏', model: 'Wan2.2 视频 5B Q4_K_M', width: 160, height: 96, frames: 24, fps: 16, secs: 95 }),
  workRecord(pictures[0], { prompt: '一只橘猫在樱花树下睡觉，水彩风格', width: 768, height: 512 }),
  workRecord(pictures[1], { prompt: `${mark} prompt`, width: 512, height: 512 }),
]);
fs.mkdirSync(path.join(models, 'image', 'loras'), { recursive: true });
fs.writeFileSync(path.join(models, 'image', 'loras', `${mark}.safetensors`), 'x');
