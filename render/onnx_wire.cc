/*
 * Splits protocol-buffer messages into fields and encodes fields back into byte vectors. Decoding
 * rests on WireReader::next, which yields one field at a time; the lookup helpers loop over it,
 * select by number and wire type, and let its exceptions pass through. Encoding goes through
 * putVarint and putKey, with new bytes appended at the end of the output.
 */
#include "render/onnx_wire.h"

#include <stdexcept>

namespace le {
namespace {

constexpr int kMaxVarintBytes = 10;

[[noreturn]] void badVarint() { throw std::runtime_error("onnx: bad varint"); }
[[noreturn]] void truncated() { throw std::runtime_error("onnx: truncated"); }

// Reads a varint at `p`, advancing it. More than ten bytes, or running out of bytes while the
// continuation bit is still set, is "onnx: bad varint".
uint64_t readVarint(const uint8_t*& p, const uint8_t* end) {
  uint64_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (p >= end) badVarint();
    const uint8_t b = *p++;
    // Low groups come first: bytes 0x85 0x02 give 5 + (2 << 7) = 261. The tenth byte is shifted by
    // 63, so only its lowest bit fits in the result.
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  badVarint();
}

uint64_t readFixed(const uint8_t*& p, const uint8_t* end, size_t n) {
  // Checked before any byte is read, and p stays put on failure.
  if (static_cast<size_t>(end - p) < n) truncated();
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  p += n;
  return value;
}

}  // namespace

bool WireReader::next(WireField& f) {
  if (cursor == nullptr || cursor >= end) return false;
  const uint8_t* p = cursor;
  const uint64_t key = readVarint(p, end);
  // A key byte of 0x3A (58) splits into field number 7 and wire type 2.
  f.number = static_cast<uint32_t>(key >> 3);
  f.wire = static_cast<uint8_t>(key & 7);
  f.value = 0;
  f.payload = ByteSlice();
  switch (f.wire) {
    case onnx_field::kVarint:
      f.value = readVarint(p, end);
      break;
    case onnx_field::kFixed64:
      f.value = readFixed(p, end, 8);
      break;
    case onnx_field::kFixed32:
      f.value = readFixed(p, end, 4);
      break;
    case onnx_field::kBytes: {
      const uint64_t len = readVarint(p, end);
      // Compares with the bytes left instead of forming p + len, which could overflow for a huge
      // length.
      if (len > static_cast<uint64_t>(end - p)) truncated();
      f.payload = ByteSlice(p, static_cast<size_t>(len));
      p += len;
      break;
    }
    default:
      // Without a known wire type the field's extent is unknown, so the reader cannot skip to the
      // next one.
      throw std::runtime_error("onnx: bad wire type");
  }
  f.raw = ByteSlice(cursor, static_cast<size_t>(p - cursor));
  // The cursor moves only once the whole field is decoded; a throw above leaves it at the field's
  // start.
  cursor = p;
  return true;
}

ByteSlice modelGraph(ByteSlice model) {
  WireReader r(model);
  WireField f;
  while (r.next(f)) {
    if (f.number == onnx_field::kModelGraph && f.wire == onnx_field::kBytes) return f.payload;
  }
  return ByteSlice();
}

// A missing field and an empty one give the same result.
std::string firstString(ByteSlice message, uint32_t number) {
  WireReader r(message);
  WireField f;
  while (r.next(f)) {
    if (f.number == number && f.wire == onnx_field::kBytes) return f.payload.str();
  }
  return std::string();
}

void allStrings(ByteSlice message, uint32_t number, std::vector<std::string>& out) {
  WireReader r(message);
  WireField f;
  while (r.next(f)) {
    if (f.number == number && f.wire == onnx_field::kBytes) out.push_back(f.payload.str());
  }
}

// Looks at the first field only, as `raw` is expected to hold exactly one.
ByteSlice fieldPayload(ByteSlice raw) {
  WireReader r(raw);
  WireField f;
  if (r.next(f) && f.wire == onnx_field::kBytes) return f.payload;
  return ByteSlice();
}

// Appends without clearing `dims`; attrInts relies on it for its renumbered entries.
void tensorDims(ByteSlice tensor, std::vector<int64_t>& dims) {
  WireReader r(tensor);
  WireField f;
  while (r.next(f)) {
    if (f.number != onnx_field::kTensorDims) continue;
    if (f.wire == onnx_field::kVarint) {
      dims.push_back(static_cast<int64_t>(f.value));
    } else if (f.wire == onnx_field::kBytes) {
      const uint8_t* p = f.payload.ptr;
      const uint8_t* end = p + f.payload.len;
      while (p < end) {
        uint64_t v = 0;
        // The shift bound caps a value at ten bytes and avoids shifting by 64 or more, which is
        // undefined.
        for (int shift = 0; p < end && shift < 64; shift += 7) {
          const uint8_t b = *p++;
          v |= static_cast<uint64_t>(b & 0x7F) << shift;
          if ((b & 0x80) == 0) break;
        }
        dims.push_back(static_cast<int64_t>(v));
      }
    }
  }
}

void putVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    // Narrowing keeps the low eight bits, with the top one set to announce another byte: 261
    // becomes 0x85, then 0x02. Zero skips the loop and still takes one byte.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void putKey(std::vector<uint8_t>& out, uint32_t number, uint8_t wire) {
  putVarint(out, (static_cast<uint64_t>(number) << 3) | wire);
}

void putVarintField(std::vector<uint8_t>& out, uint32_t number, uint64_t value) {
  putKey(out, number, onnx_field::kVarint);
  putVarint(out, value);
}

void putBytesField(std::vector<uint8_t>& out, uint32_t number, const void* data, size_t len) {
  putKey(out, number, onnx_field::kBytes);
  putVarint(out, len);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Empty data still writes its key and a zero length. The source must not lie inside `out`, since
  // inserting a vector's own range is undefined.
  if (len > 0) out.insert(out.end(), p, p + len);
}

void putBytesField(std::vector<uint8_t>& out, uint32_t number, const std::string& text) {
  putBytesField(out, number, text.data(), text.size());
}

void putRaw(std::vector<uint8_t>& out, ByteSlice s) {
  if (s.len > 0) out.insert(out.end(), s.ptr, s.ptr + s.len);
}

}  // namespace le
