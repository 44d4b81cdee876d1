// Face teacher: runs the face detector + 468-point face mesh of @vladmandic/human
// (wasm backend, fully offline) over a list of JPEG files and writes one JSON line
// per photo with the face boxes and the outline / eye / brow / lip polygons.
//
// usage: node faces.js LIST_FILE OUT_JSONL
//   LIST_FILE: one JPEG path per line.  Photos already in OUT_JSONL are skipped,
//   so an interrupted run can be resumed.
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const jpeg = require('jpeg-js');
// the package's export map does not reach the wasm build, so load it by path
const HUMAN_DIR = path.join(__dirname, 'node_modules', '@vladmandic', 'human');
const H = require(path.join(HUMAN_DIR, 'dist', 'human.node-wasm.js'));

const MODELS = path.join(HUMAN_DIR, 'models');
const WASM = path.join(path.dirname(require.resolve('@tensorflow/tfjs-backend-wasm/package.json')), 'dist') + '/';

// The wasm build of the library fetches its models over HTTP: serve them from loopback.
function serveModels() {
  const server = http.createServer((req, res) => {
    const file = path.join(MODELS, path.basename(decodeURIComponent(req.url.split('?')[0])));
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': file.endsWith('.json') ? 'application/json' : 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Mesh regions used to build the training targets (names of the library's annotations).
const REGIONS = {
  silhouette: ['silhouette'],
  lips: ['lipsUpperOuter', 'lipsLowerOuter'],
  leftEye: ['leftEyeUpper0', 'leftEyeLower0'],
  rightEye: ['rightEyeUpper0', 'rightEyeLower0'],
  leftBrow: ['leftEyebrowUpper', 'leftEyebrowLower'],
  rightBrow: ['rightEyebrowUpper', 'rightEyebrowLower'],
};

function polygon(annotations, parts) {
  const pts = [];
  for (const [i, name] of parts.entries()) {
    let list = annotations[name] || [];
    if (i === 1) list = list.slice().reverse(); // walk the lower half back to close the ring
    for (const p of list) pts.push([Math.round(p[0] * 10) / 10, Math.round(p[1] * 10) / 10]);
  }
  return pts;
}

async function main() {
  const [listFile, outFile] = process.argv.slice(2);
  const done = new Set();
  if (fs.existsSync(outFile)) {
    for (const line of fs.readFileSync(outFile, 'utf8').split('\n')) if (line) done.add(JSON.parse(line).photo);
  }
  const server = await serveModels();
  const human = new H.Human({
    backend: 'wasm', wasmPath: WASM, modelBasePath: `http://127.0.0.1:${server.address().port}/`,
    debug: false, async: false, cacheSensitivity: 0,
    face: { enabled: true, detector: { rotation: true, maxDetected: 4, minConfidence: 0.3 }, mesh: { enabled: true },
      iris: { enabled: false }, description: { enabled: false }, emotion: { enabled: false },
      antispoof: { enabled: false }, liveness: { enabled: false } },
    body: { enabled: false }, hand: { enabled: false }, object: { enabled: false }, gesture: { enabled: false },
    segmentation: { enabled: false }, filter: { enabled: false },
  });
  await human.load();
  await human.warmup();
  const out = fs.openSync(outFile, 'a');
  const photos = fs.readFileSync(listFile, 'utf8').split('\n').filter((l) => l && !done.has(path.basename(l)));
  const t0 = Date.now();
  for (const [n, file] of photos.entries()) {
    const img = jpeg.decode(fs.readFileSync(file), { useTArray: true, formatAsRGBA: false });
    const tensor = human.tf.tensor4d(img.data, [1, img.height, img.width, 3], 'int32');
    const res = await human.detect(tensor);
    human.tf.dispose(tensor);
    const faces = res.face.map((f) => {
      const face = { box: f.box.map((v) => Math.round(v)), score: Math.round(f.score * 1000) / 1000 };
      if (f.annotations && f.annotations.silhouette) {
        for (const [name, parts] of Object.entries(REGIONS)) face[name] = polygon(f.annotations, parts);
      }
      return face;
    });
    fs.writeSync(out, JSON.stringify({ photo: path.basename(file), width: img.width, height: img.height, faces }) + '\n');
    if (n % 50 === 0) console.log(`${n}/${photos.length} ${((Date.now() - t0) / (n + 1)).toFixed(0)} ms/photo`);
  }
  fs.closeSync(out);
  server.close();
}

main().catch((e) => { console.error(e); process.exit(1); });
