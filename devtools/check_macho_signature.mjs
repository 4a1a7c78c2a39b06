// Checks the code signature of each slice of a Mach-O executable, thin or universal, the way the
// kernel checks an ad-hoc one: every page up to the signed limit must hash to the value the
// CodeDirectory holds for it. Apple silicon refuses to run an arm64 slice without a valid one,
// so a missing or stale arm64 signature fails; other slices are reported as they are.
//   node devtools/check_macho_signature.mjs FILE
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";

const FAT_MAGIC = 0xcafebabe;
const MH_MAGIC_64 = 0xfeedfacf;
const LC_CODE_SIGNATURE = 0x1d;
const CSMAGIC_EMBEDDED_SIGNATURE = 0xfade0cc0;
const CSMAGIC_CODEDIRECTORY = 0xfade0c02;
const CSSLOT_CODEDIRECTORY = 0;
const CS_ADHOC = 0x2;
const CS_LINKER_SIGNED = 0x20000;
const CPU_TYPES = new Map([[0x01000007, "x86_64"], [0x0100000c, "arm64"]]);
const HASHES = new Map([[1, ["sha1", 20]], [2, ["sha256", 32]]]);

// Returns a description of the slice's valid signature, null when it has none, or throws when
// one is present but does not match the slice.
function checkSlice(slice) {
  if (slice.readUInt32LE(0) !== MH_MAGIC_64) throw new Error("not a 64-bit Mach-O file");
  const commandCount = slice.readUInt32LE(16);
  let at = 32;
  let signature = null;
  for (let i = 0; i < commandCount; i++) {
    const cmd = slice.readUInt32LE(at);
    if (cmd === LC_CODE_SIGNATURE) {
      signature = { offset: slice.readUInt32LE(at + 8), size: slice.readUInt32LE(at + 12) };
    }
    at += slice.readUInt32LE(at + 4);
  }
  if (!signature) return null;
  if (signature.offset + signature.size > slice.length) throw new Error("signature runs past the end of the slice");

  const blob = slice.subarray(signature.offset, signature.offset + signature.size);
  if (blob.readUInt32BE(0) !== CSMAGIC_EMBEDDED_SIGNATURE) throw new Error("signature is not an embedded signature blob");
  let directory = null;
  for (let i = 0; i < blob.readUInt32BE(8); i++) {
    if (blob.readUInt32BE(12 + 8 * i) === CSSLOT_CODEDIRECTORY) {
      directory = blob.subarray(blob.readUInt32BE(16 + 8 * i));
    }
  }
  if (!directory || directory.readUInt32BE(0) !== CSMAGIC_CODEDIRECTORY) throw new Error("signature has no CodeDirectory");

  const flags = directory.readUInt32BE(12);
  const hashOffset = directory.readUInt32BE(16);
  const identOffset = directory.readUInt32BE(20);
  const codeSlots = directory.readUInt32BE(28);
  const codeLimit = directory.readUInt32BE(32);
  const hashSize = directory.readUInt8(36);
  const hashType = directory.readUInt8(37);
  const pageSize = 2 ** directory.readUInt8(39);
  const hash = HASHES.get(hashType);
  if (!hash || hash[1] !== hashSize) throw new Error(`unknown hash type ${hashType} of ${hashSize} bytes`);
  // The signature must cover everything in front of it, or code could be added unsigned.
  if (codeLimit !== signature.offset) throw new Error(`signature covers ${codeLimit} bytes, but the code runs to ${signature.offset}`);
  if (codeSlots !== Math.ceil(codeLimit / pageSize)) throw new Error(`${codeSlots} page hashes for ${codeLimit} bytes`);
  for (let page = 0; page < codeSlots; page++) {
    const start = page * pageSize;
    const actual = createHash(hash[0]).update(slice.subarray(start, Math.min(start + pageSize, codeLimit))).digest();
    const expected = directory.subarray(hashOffset + page * hashSize, hashOffset + (page + 1) * hashSize);
    if (!actual.equals(expected)) throw new Error(`page ${page} (bytes ${start}..) does not match its hash: the file changed after signing`);
  }
  const identifier = directory.toString("latin1", identOffset, directory.indexOf(0, identOffset));
  const kind = flags & CS_ADHOC ? ((flags & CS_LINKER_SIGNED) ? "ad-hoc (linker-signed)" : "ad-hoc") : "with an identity";
  return `signed ${kind}, identifier ${identifier}, ${codeSlots} pages of ${pageSize} bytes hashed with ${hash[0].toUpperCase()}, all match`;
}

function slicesOf(file) {
  if (file.readUInt32BE(0) !== FAT_MAGIC) {
    return [{ arch: CPU_TYPES.get(file.readUInt32LE(4)) ?? "unknown", data: file }];
  }
  const slices = [];
  for (let i = 0; i < file.readUInt32BE(4); i++) {
    const entry = 8 + 20 * i;
    const offset = file.readUInt32BE(entry + 8);
    slices.push({
      arch: CPU_TYPES.get(file.readUInt32BE(entry)) ?? "unknown",
      data: file.subarray(offset, offset + file.readUInt32BE(entry + 12)),
    });
  }
  return slices;
}

const path = process.argv[2];
if (!path) {
  console.error("usage: check_macho_signature.mjs FILE");
  process.exit(2);
}
let failed = false;
for (const { arch, data } of slicesOf(readFileSync(path))) {
  try {
    const result = checkSlice(data);
    if (result) {
      console.log(`${path} (${arch}): ${result}`);
    } else if (arch === "arm64") {
      console.log(`${path} (${arch}): NOT SIGNED: Apple silicon will not run it`);
      failed = true;
    } else {
      console.log(`${path} (${arch}): not signed (allowed on Intel Macs)`);
    }
  } catch (error) {
    console.log(`${path} (${arch}): INVALID SIGNATURE: ${error.message}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
