// The reference GGUF parser (@huggingface/gguf) on local files, for the C++ tests and benchmarks.
//
//   node gguf_dump.mjs FILE...          one JSON line per file: version, tensor count and every
//                                       integer, boolean and text entry in file order, integers
//                                       widened to unsigned 64-bit as decimal text
//   node gguf_dump.mjs --time N FILE    parses FILE N times and prints {"ms_per_parse": …}
import { gguf } from "@huggingface/gguf";

const INTEGER_BITS = { 0: 8, 1: 8, 2: 16, 3: 16, 4: 32, 5: 32, 10: 64, 11: 64 };
const BOOL = 7;
const STRING = 8;

function unsignedText(value, bits) {
  let v = BigInt(value);
  if (v < 0n) v += 1n << BigInt(bits);
  return v.toString();
}

async function parse(file) {
  return gguf(file, { allowLocalFile: true, typedMetadata: true });
}

async function dump(file) {
  const { typedMetadata } = await parse(file);
  const entries = [];
  let version = null;
  let tensorCount = null;
  for (const [key, { value, type }] of Object.entries(typedMetadata)) {
    if (key === "version") { version = Number(value); continue; }
    if (key === "tensor_count") { tensorCount = value.toString(); continue; }
    if (key === "kv_count") continue;
    if (type in INTEGER_BITS) entries.push([key, "int", unsignedText(value, INTEGER_BITS[type])]);
    else if (type === BOOL) entries.push([key, "int", value ? "1" : "0"]);
    else if (type === STRING) entries.push([key, "text", value]);
  }
  return { file, version, tensor_count: tensorCount, entries };
}

const args = process.argv.slice(2);
if (args[0] === "--time") {
  const n = Number(args[1]);
  const file = args[2];
  await parse(file);  // warm-up
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await parse(file);
  const ns = Number(process.hrtime.bigint() - start);
  console.log(JSON.stringify({ ms_per_parse: ns / n / 1e6 }));
} else {
  for (const file of args) console.log(JSON.stringify(await dump(file)));
}
