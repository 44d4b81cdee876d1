// ONNX Runtime's CPU engine as a benchmark peer: runs model.onnx on one float32 NCHW input
// read from a raw file, prints {"ms": median of the timed runs} and writes the output raw.
//   node ort_peer.js MODEL.onnx INPUT.raw SIZE RUNS THREADS OUTPUT.raw
// onnxruntime-node is found through NODE_PATH (install-deps.sh bench puts it in the build).
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, input, size, runs, threads, output] = process.argv.slice(2);
  const n = Number(size);
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ['cpu'],
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    graphOptimizationLevel: 'all',
  });
  const bytes = fs.readFileSync(input);
  const data = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', data, [1, 3, n, n]) };
  let result = await session.run(feeds);  // warm-up
  const times = [];
  for (let i = 0; i < Number(runs); ++i) {
    const start = process.hrtime.bigint();
    result = await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  const out = result[session.outputNames[0]];
  fs.writeFileSync(output, Buffer.from(out.data.buffer, out.data.byteOffset, out.data.byteLength));
  console.log(JSON.stringify({ ms: times[Math.floor(times.length / 2)], dims: out.dims }));
}

main().catch((error) => {
  console.error(String(error));
  process.exit(1);
});
