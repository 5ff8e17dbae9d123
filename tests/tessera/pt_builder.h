// Builds head weights files in the tests: stored ZIP archives written field by field and
// pickle programs written opcode by opcode, so a test can also build broken ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessera/le_tessera.h"

namespace pt_test {

inline void put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct ZipMember {
  std::string name;
  std::string data;
  uint16_t method = 0;  // 0 stored, 8 deflated (only the header says so)
};

// Local headers and data back to back, then the central directory and its end record.
inline std::string buildZip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const ZipMember& m : members) {
    const uint64_t local = out.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, m.method, 2);
    put(out, 0, 4);  // time, date
    put(out, 0, 4);  // crc (not checked by the reader)
    put(out, m.data.size(), 4);
    put(out, m.data.size(), 4);
    put(out, m.name.size(), 2);
    put(out, 0, 2);
    out += m.name + m.data;
    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    put(central, 20, 2);
    put(central, 0, 2);
    put(central, m.method, 2);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, m.data.size(), 4);
    put(central, m.data.size(), 4);
    put(central, m.name.size(), 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, local, 4);
    central += m.name;
  }
  const uint64_t cdOffset = out.size();
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, members.size(), 2);
  put(out, members.size(), 2);
  put(out, central.size(), 4);
  put(out, cdOffset, 4);
  put(out, 0, 2);
  return out;
}

// A pickle program, opcode by opcode (protocol 2 as a saved state dictionary uses it).
struct Pickle {
  std::string s;
  Pickle& proto() { return op("\x80\x02"); }
  Pickle& op(const std::string& bytes) {
    s += bytes;
    return *this;
  }
  Pickle& global(const std::string& module, const std::string& name) {
    return op("c" + module + "\n" + name + "\n");
  }
  Pickle& str(const std::string& v) {
    s += 'X';
    put(s, v.size(), 4);
    s += v;
    return *this;
  }
  Pickle& integer(int64_t v) {
    if (v >= 0 && v < 256) {
      s += 'K';
      put(s, static_cast<uint64_t>(v), 1);
    } else if (v >= 0 && v < 65536) {
      s += 'M';
      put(s, static_cast<uint64_t>(v), 2);
    } else {
      s += 'J';
      put(s, static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(v))), 4);
    }
    return *this;
  }
  Pickle& mark() { return op("("); }
  Pickle& tuple() { return op("t"); }
  Pickle& reduce() { return op("R"); }
  Pickle& binput(int i) {
    s += 'q';
    put(s, static_cast<uint64_t>(i), 1);
    return *this;
  }
  Pickle& binget(int i) {
    s += 'h';
    put(s, static_cast<uint64_t>(i), 1);
    return *this;
  }
  Pickle& longBinput(int32_t i) {
    s += 'r';
    put(s, static_cast<uint32_t>(i), 4);
    return *this;
  }
  Pickle& longBinget(int32_t i) {
    s += 'j';
    put(s, static_cast<uint32_t>(i), 4);
    return *this;
  }
  Pickle& stop() { return op("."); }

  // _rebuild_tensor_v2((storage id), offset, shape, stride, False, OrderedDict())
  Pickle& tensor(const std::string& key, int64_t offset, const std::vector<int64_t>& shape,
                 const std::string& storageType = "FloatStorage", int64_t numel = 0) {
    global("torch._utils", "_rebuild_tensor_v2");
    mark();
    mark().str("storage").global("torch", storageType).str(key).str("cpu").integer(numel).tuple();
    op("Q");
    integer(offset);
    mark();
    for (int64_t d : shape) integer(d);
    tuple();
    mark();
    int64_t acc = 1;
    std::vector<int64_t> stride(shape.size());
    for (size_t i = shape.size(); i-- > 0;) {
      stride[i] = acc;
      acc *= shape[i];
    }
    for (int64_t d : stride) integer(d);
    tuple();
    op("\x89");
    global("collections", "OrderedDict").op(")").reduce();
    tuple();
    return reduce();
  }
};

// One parameter of a state dictionary as the builder writes it.
struct Param {
  std::string name;
  std::vector<int64_t> shape;
  std::string storage;  // storage key
  int64_t offset = 0;   // in elements
};

// The ten BlendHead(16) parameters, one storage each ("0".."9"), offset 0.
inline std::vector<Param> headParams() {
  std::vector<Param> ps;
  const le::tessera::HeadParam* hp = le::tessera::headParams();
  for (int i = 0; i < le::tessera::kHeadParamCount; ++i) {
    Param p;
    p.name = hp[i].name;
    p.shape.assign(hp[i].shape, hp[i].shape + hp[i].rank);
    p.storage = std::to_string(i);
    ps.push_back(p);
  }
  return ps;
}

inline int64_t numel(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// The state dictionary's pickle: OrderedDict(), then MARK, (name, tensor) pairs, SETITEMS.
inline std::string stateDictPickle(const std::vector<Param>& ps) {
  Pickle p;
  p.proto().global("collections", "OrderedDict").binput(0).op(")").reduce().binput(1).mark();
  for (const Param& q : ps) p.str(q.name).tensor(q.storage, q.offset, q.shape);
  return p.op("u").stop().s;
}

// A float value that identifies (parameter, element): p * 1000 + i, scaled.
inline float valueOf(int param, int64_t i) { return static_cast<float>(param * 1000 + i) * 0.001f; }

// Storage "k" holds the values of every parameter that names it, at its offset.
inline std::string storageBytes(const std::vector<Param>& ps, const std::string& key) {
  std::vector<float> v;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].storage != key) continue;
    const int64_t n = numel(ps[i].shape);
    if (v.size() < static_cast<size_t>(ps[i].offset + n)) v.resize(ps[i].offset + n, 0.0f);
    for (int64_t e = 0; e < n; ++e) v[ps[i].offset + e] = valueOf(static_cast<int>(i), e);
  }
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// An archive "head/data.pkl" + "head/data/<key>" per distinct storage.
inline std::string buildHeadPt(const std::vector<Param>& ps, const std::string& pickle) {
  std::vector<ZipMember> zm{{"head/data.pkl", pickle}};
  std::vector<std::string> keys;
  for (const Param& p : ps) {
    bool seen = false;
    for (const std::string& k : keys) seen = seen || k == p.storage;
    if (!seen) keys.push_back(p.storage);
  }
  for (const std::string& k : keys) zm.push_back({"head/data/" + k, storageBytes(ps, k)});
  zm.push_back({"head/version", "3\n"});
  return buildZip(zm);
}

inline std::string buildHeadPt(const std::vector<Param>& ps) {
  return buildHeadPt(ps, stateDictPickle(ps));
}

inline std::vector<uint8_t> bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace pt_test
