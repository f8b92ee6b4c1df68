// Checks of a running vorex with the JavaScript SDK (v3): uploads from memory
// carry a CRC32 header, uploads from a stream an aws-chunked body with a
// CRC32 trailer. Started by e2e_clients.py --suite current with
//   node s3_checks.mjs ENDPOINT ACCESS_KEY SECRET_KEY BUCKET BIG_FILE
// (a TLS endpoint's CA comes in NODE_EXTRA_CA_CERTS). Prints one line per
// check; exits 1 when one failed.
import { createHash, randomBytes } from "node:crypto";
import { createReadStream, statSync } from "node:fs";
import { Readable } from "node:stream";

import {
  CopyObjectCommand,
  CreateBucketCommand,
  DeleteObjectsCommand,
  GetObjectCommand,
  HeadObjectCommand,
  ListObjectsV2Command,
  PutObjectCommand,
  S3Client,
} from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";

const [endpoint, accessKeyId, secretAccessKey, bucket, bigFile] = process.argv.slice(2);
const MIB = 1024 * 1024;
const s3 = new S3Client({
  endpoint,
  region: "us-east-1",
  forcePathStyle: true,
  maxAttempts: 1,
  credentials: { accessKeyId, secretAccessKey },
  // Well below the 60 s an unready connection would cost: a stall fails.
  requestHandler: { requestTimeout: 20000, connectionTimeout: 10000 },
});

class Failure extends Error {}
function check(cond, what) {
  if (!cond) throw new Failure(what);
}

async function bytesOf(key, range) {
  const r = await s3.send(new GetObjectCommand({ Bucket: bucket, Key: key, Range: range }));
  return Buffer.from(await r.Body.transformToByteArray());
}

// A body the SDK sees as a stream of 64 KiB pieces, of a length it is told.
function streamOf(data) {
  const pieces = [];
  for (let i = 0; i < data.length; i += 64 * 1024) pieces.push(data.subarray(i, i + 64 * 1024));
  return Readable.from(pieces);
}

const blobs = { zero: randomBytes(0), one: randomBytes(1), "five-plus-one": randomBytes(5 * MIB + 1) };

const cases = [
  ["PUT 0 B, 1 B, 5 MiB+1 from memory and from a stream, GET", async () => {
    for (const [name, data] of Object.entries(blobs)) {
      for (const how of ["memory", "stream"]) {
        const key = `${name}-${how}`;
        const Body = how === "memory" ? data : streamOf(data);
        await s3.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body, ContentLength: data.length }));
        const got = await bytesOf(key);
        check(got.equals(data), `${key}: ${got.length} bytes back, ${data.length} sent`);
      }
    }
  }],
  ["an empty object, then another upload", async () => {
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key: "empty-first", Body: "" }));
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key: "after-empty", Body: "next" }));
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key: "empty-stream", Body: streamOf(Buffer.alloc(0)), ContentLength: 0 }));
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key: "after-empty-stream", Body: streamOf(Buffer.from("more")), ContentLength: 4 }));
    check((await bytesOf("after-empty")).toString() === "next", "upload after the empty one");
    check((await bytesOf("after-empty-stream")).toString() === "more", "stream after the empty stream");
  }],
  ["100 MiB multipart from a stream", async () => {
    const size = statSync(bigFile).size;
    const up = new Upload({ client: s3, params: { Bucket: bucket, Key: "big", Body: createReadStream(bigFile) },
                            partSize: 16 * MIB, queueSize: 2 });
    await up.done();
    const head = await s3.send(new HeadObjectCommand({ Bucket: bucket, Key: "big" }));
    check(head.ContentLength === size, `big: length ${head.ContentLength}`);
    check(/-7"?$/.test(head.ETag), `big: not in 7 parts: ${head.ETag}`);
    const want = createHash("sha256");
    for await (const piece of createReadStream(bigFile)) want.update(piece);
    const got = createHash("sha256");
    const r = await s3.send(new GetObjectCommand({ Bucket: bucket, Key: "big" }));
    for await (const piece of r.Body) got.update(piece);
    check(got.digest("hex") === want.digest("hex"), "big: bytes differ");
  }],
  ["range and copy", async () => {
    const data = blobs["five-plus-one"];
    check((await bytesOf("five-plus-one-memory", "bytes=100-199")).equals(data.subarray(100, 200)), "range");
    await s3.send(new CopyObjectCommand({ Bucket: bucket, Key: "copied", CopySource: `${bucket}/five-plus-one-stream` }));
    check((await bytesOf("copied")).equals(data), "copy");
  }],
  ["metadata round trip", async () => {
    await s3.send(new PutObjectCommand({ Bucket: bucket, Key: "meta", Body: "m", Metadata: { owner: "e2e", colour: "blue" } }));
    const head = await s3.send(new HeadObjectCommand({ Bucket: bucket, Key: "meta" }));
    const m = head.Metadata || {};
    check(Object.keys(m).length === 2 && m.owner === "e2e" && m.colour === "blue", `metadata ${JSON.stringify(m)}`);
  }],
  ["multi-object delete", async () => {
    const r = await s3.send(new DeleteObjectsCommand({ Bucket: bucket, Delete: { Objects: [{ Key: "copied" }, { Key: "meta" }, { Key: "never" }] } }));
    check((r.Deleted || []).length === 3 && !(r.Errors || []).length, `multi-delete ${JSON.stringify(r)}`);
    const left = ((await s3.send(new ListObjectsV2Command({ Bucket: bucket }))).Contents || []).map((o) => o.Key);
    check(!left.includes("copied") && !left.includes("meta"), `left after multi-delete: ${left}`);
  }],
  ["a wrong checksum refused", async () => {
    let code = "";
    try {
      await s3.send(new PutObjectCommand({ Bucket: bucket, Key: "wrong", Body: "hello", ChecksumCRC32: "AAAAAA==" }));
    } catch (e) {
      code = e.name || e.Code;
    }
    check(code === "BadDigest", `wrong checksum: ${code || "accepted"}`);
    let status = 0;
    try {
      await s3.send(new HeadObjectCommand({ Bucket: bucket, Key: "wrong" }));
    } catch (e) {
      status = e.$metadata?.httpStatusCode;
    }
    check(status === 404, `the refused upload: ${status || "stored"}`);
  }],
];

let failed = 0;
await s3.send(new CreateBucketCommand({ Bucket: bucket }));
for (const [name, fn] of cases) {
  const start = Date.now();
  try {
    await fn();
    console.log(`ok    js ${name} (${((Date.now() - start) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed++;
    console.log(`FAIL  js ${name}: ${e instanceof Failure ? e.message : e.stack || e}`);
  }
}
process.exit(failed ? 1 : 0);
