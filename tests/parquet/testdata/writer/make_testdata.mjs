// Writes the reader's test files with an independent Parquet writer
// (parquet-wasm from the npm registry). Run once by hand, never in CI:
//   npm ci && node make_testdata.mjs
// It overwrites the .parquet files one folder up; commit them with this script.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  Bool, Field, FixedSizeBinary, Float32, Float64, Int32, Int64, RecordBatch, Schema, Struct, Table,
  Utf8, makeData, tableToIPC, vectorFromArray,
} from "apache-arrow";
import * as pq from "parquet-wasm/node";

const out = process.env.OUT || join(dirname(fileURLToPath(import.meta.url)), "..");

// The common table: one column per physical type, nulls in the optional ones.
function sampleTable(rows) {
  const id = [], name = [], price = [], ratio = [], flag = [], big = [], code = [];
  for (let i = 0; i < rows; i++) {
    id.push(i + 1);
    name.push(i % 4 === 1 ? null : ["alpha", "beta", "gamma"][i % 3] + (i >= 3 ? String(i) : ""));
    price.push(i % 5 === 4 ? null : i * 1.5);
    ratio.push(0.1 * (i + 1));
    flag.push(i % 3 === 2 ? null : i % 2 === 0);
    big.push(BigInt(i) * 10000000000n - 3n);
    code.push(new Uint8Array([0x41 + (i % 26), 0x30 + (i % 10), 0x7a]));
  }
  const fields = [
    new Field("id", new Int32(), false),
    new Field("name", new Utf8(), true),
    new Field("price", new Float64(), true),
    new Field("ratio", new Float32(), false),
    new Field("flag", new Bool(), true),
    new Field("big", new Int64(), false),
    new Field("code", new FixedSizeBinary(3), false),
  ];
  const cols = [
    vectorFromArray(id, new Int32()),
    vectorFromArray(name, new Utf8()),
    vectorFromArray(price, new Float64()),
    vectorFromArray(ratio, new Float32()),
    vectorFromArray(flag, new Bool()),
    vectorFromArray(big, new Int64()),
    vectorFromArray(code, new FixedSizeBinary(3)),
  ];
  const schema = new Schema(fields);
  const data = makeData({ type: new Struct(fields), length: rows, nullCount: 0, children: cols.map((c) => c.data[0]) });
  return new Table(schema, new RecordBatch(schema, data));
}

function write(file, table, configure) {
  const wasmTable = pq.Table.fromIPCStream(tableToIPC(table, "stream"));
  const props = configure(new pq.WriterPropertiesBuilder().setCreatedBy("testdata")).build();
  writeFileSync(join(out, file), pq.writeParquet(wasmTable, props));
}

const small = sampleTable(10);

write("plain.parquet", small, (b) =>
  b.setCompression(pq.Compression.UNCOMPRESSED).setDictionaryEnabled(false).setWriterVersion(pq.WriterVersion.V1));

write("dict_snappy_v1.parquet", small, (b) =>
  b.setCompression(pq.Compression.SNAPPY).setDictionaryEnabled(true).setWriterVersion(pq.WriterVersion.V1));

write("dict_gzip_v2.parquet", small, (b) =>
  b.setCompression(pq.Compression.GZIP).setDictionaryEnabled(true).setWriterVersion(pq.WriterVersion.V2));

// Version-2 pages with the delta encodings; booleans take RLE there.
write("delta_v2.parquet", small, (b) =>
  b.setCompression(pq.Compression.SNAPPY).setDictionaryEnabled(false).setWriterVersion(pq.WriterVersion.V2)
    .setColumnEncoding("id", pq.Encoding.DELTA_BINARY_PACKED)
    .setColumnEncoding("big", pq.Encoding.DELTA_BINARY_PACKED)
    .setColumnEncoding("name", pq.Encoding.DELTA_BYTE_ARRAY)
    .setColumnEncoding("flag", pq.Encoding.RLE));

write("delta_length_v1.parquet", small, (b) =>
  b.setCompression(pq.Compression.UNCOMPRESSED).setDictionaryEnabled(false).setWriterVersion(pq.WriterVersion.V1)
    .setColumnEncoding("name", pq.Encoding.DELTA_LENGTH_BYTE_ARRAY)
    .setColumnEncoding("id", pq.Encoding.DELTA_BINARY_PACKED));

// Several row groups of several small pages each.
write("row_groups.parquet", sampleTable(1000), (b) =>
  b.setCompression(pq.Compression.SNAPPY).setDictionaryEnabled(true).setWriterVersion(pq.WriterVersion.V1)
    .setMaxRowGroupSize(300).setDataPageSizeLimit(256).setWriteBatchSize(64).setDictionaryPageSizeLimit(512));

// A codec the reader refuses, so its columns read as nulls.
write("zstd.parquet", small, (b) =>
  b.setCompression(pq.Compression.ZSTD).setDictionaryEnabled(false).setWriterVersion(pq.WriterVersion.V1));
