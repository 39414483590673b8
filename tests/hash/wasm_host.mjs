// Loads velquor.wasm in Node.js, the way a WebAssembly host does, and checks it
// against the self-test's known answer and against the native module.
//   node wasm_host.mjs <velquor.wasm> <native vector printer> <exported names>
// The names are the ones hash/exports.txt marks "wasm", comma-separated.
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";

const [wasmPath, vectorsPath, exportedNames] = process.argv.slice(2);
const module = new WebAssembly.Module(readFileSync(wasmPath));

// The static-buffer interface and its memory, nothing else; no imports at all.
const expected = exportedNames.split(",").map((name) => `function:${name}`);
assert.ok(expected.includes("function:wasm_hash"), `an export list without wasm_hash: ${exportedNames}`);
assert.deepEqual(
  WebAssembly.Module.exports(module).map((e) => `${e.kind}:${e.name}`).sort(),
  [...expected, "memory:memory"].sort());
assert.deepEqual(WebAssembly.Module.imports(module), []);

const vq = new WebAssembly.Instance(module, {}).exports;
const mem = () => new Uint8Array(vq.memory.buffer);
const ROM = 33554432, SALT = 1024;
const rom = vq.get_rom_ptr(), salt = vq.get_salt_ptr(), out = vq.get_out_ptr();
assert.ok(rom + ROM <= vq.memory.buffer.byteLength, "g_rom lies inside the memory");
assert.ok(salt + SALT <= vq.memory.buffer.byteLength && out + 64 <= vq.memory.buffer.byteLength);

const hex = (b) => Buffer.from(b).toString("hex");
const putSalt = (bytes) => mem().set(bytes, salt);
const output = () => hex(mem().subarray(out, out + 64));
let checks = 0;

// The known answer: the self-test's seed, ROM and 16-byte salt.
putSalt(Buffer.from("orvane-tallis-epoch-seed-0001"));
vq.wasm_build_rom(29, ROM);
const selftestSalt = Buffer.alloc(16);
selftestSalt.write("nonce-0");
putSalt(selftestSalt);
vq.wasm_hash(ROM, 16);
assert.equal(output(),
  "173ce4472f1a2f53e8f15f607f1ae5fa55ebc5379c7a8fe8967d115a2460f6e2" +
  "53df946721b4c9ee25afc80fe13a7461cf0cddc234cf164ecea9567a90cd919e");
checks++;

// A shorter build writes only its prefix.
const tail = Buffer.from(mem().subarray(rom + 5000, rom + ROM));
putSalt(Buffer.from("short"));
vq.wasm_build_rom(5, 5000);
assert.ok(tail.equals(mem().subarray(rom + 5000, rom + ROM)), "bytes past the ROM length changed");
checks++;

// Lengths beyond the buffers: no ROM write, all-ones output.
const head = Buffer.from(mem().subarray(rom, rom + 5000));
putSalt(Buffer.alloc(300, 1));
vq.wasm_build_rom(257, 5000);
vq.wasm_build_rom(4, ROM + 1);
assert.ok(head.equals(mem().subarray(rom, rom + 5000)), "a refused build wrote");
for (const call of [() => vq.wasm_hash(5000, SALT + 1), () => vq.wasm_hash(ROM + 1, 16),
                    () => vq.wasm_hash(63, 16), () => vq.wasm_hash_payload(SALT + 1, 5000),
                    () => vq.wasm_hash_payload(16, ROM + 1)]) {
  mem().fill(0, out, out + 64);
  call();
  assert.equal(output(), "ff".repeat(64));
  checks++;
}

// Byte for byte what the native module computes.
const lines = execFileSync(vectorsPath, { encoding: "utf8" }).trim().split("\n");
let built = "";
for (const line of lines) {
  const [kind, romLen, seedHex, inputHex, expected] = line.split(" ");
  const len = Number(romLen);
  if (built !== `${romLen} ${seedHex}`) {
    const seed = Buffer.from(seedHex, "hex");
    putSalt(seed);
    vq.wasm_build_rom(seed.length, len);
    built = `${romLen} ${seedHex}`;
  }
  const input = Buffer.from(inputHex ?? "", "hex");
  putSalt(input);
  if (kind === "payload") vq.wasm_hash_payload(input.length, len);
  else vq.wasm_hash(len, input.length);
  assert.equal(output(), expected, `${kind}, ROM ${romLen}, seed ${seedHex}, input of ${input.length} bytes`);
  assert.ok(input.equals(mem().subarray(salt, salt + input.length)), "g_salt changed");
  checks++;
}
assert.ok(lines.length >= 24);
console.log(`velquor.wasm: ${checks} checks passed`);
