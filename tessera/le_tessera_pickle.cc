// The pickle machine of the head weights reader. It models the opcodes a protocol-2 saved
// state dictionary uses and nothing else: storages arrive as persistent ids, tensors through
// torch._utils._rebuild_tensor_v2, and every (name, tensor) pair the program stores into a
// dictionary is collected. Operations that find too few values or no mark are refused as
// malformed before they touch the stack, the marks or the memo.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "tessera/le_tessera_pt.h"

namespace le {
namespace tessera {
namespace pt {
namespace {

// Runs a pickle program on a value stack and returns the named tensors it stores. runPickle builds
// a Machine, whose run() hands one opcode at a time to step() until the stop opcode or the end of
// the bytes. Globals and tuples are pushed first; persistentId() then turns a tuple into a
// storage, and reduce() turns a global with its arguments into a tensor or an empty dictionary.
// Stores go through collect() straight into the result list, so the dictionary values on the stack
// stay empty.
[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("teeth: head .pt pickle is malformed: " + what);
}

// Values are const once made, so the stack, the memo and enclosing tuples can share one object
// without copies.
PRef make(PVal v) { return std::make_shared<const PVal>(std::move(v)); }

PRef makeInt(PVal::Kind kind, int64_t i) {
  PVal v;
  v.kind = kind;
  v.integer = i;
  return make(std::move(v));
}

// Depth is one more than the deepest item: an empty tuple has 1, a tuple holding it 2. Nested
// tuples are released by recursive destructors, so the limit also bounds the call stack used when
// they are freed.
PRef makeTuple(std::vector<PRef> items) {
  PVal v;
  v.kind = PVal::Tuple;
  int depth = 0;
  for (const PRef& it : items) depth = std::max(depth, it->depth);
  v.depth = depth + 1;
  if (v.depth > kMaxPickleDepth)
    malformed("tuples nest deeper than " + std::to_string(kMaxPickleDepth) + " levels");
  v.items = std::move(items);
  return make(std::move(v));
}

// Good for one run: run() moves the entries out. The program bytes are not copied, so the caller's
// buffer must outlive the call.
class Machine {
 public:
  Machine(const uint8_t* prog, size_t size) : p_(prog), end_(prog + size) {}

  PickleEntries run() {
    while (p_ < end_) {
      const uint8_t op = *p_++;
      if (op == '.') break;
      step(op);
    }
    return std::move(entries_);
  }

 private:
  const uint8_t* operand(size_t n) {
    // Compares with the bytes left instead of computing p_ + n, which could pass the end of the
    // buffer for a large length read from the program.
    if (static_cast<size_t>(end_ - p_) < n) throw std::runtime_error("teeth: pickle truncated");
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }
  uint32_t u8() { return *operand(1); }
  uint32_t u16() {
    const uint8_t* b = operand(2);
    return b[0] | (uint32_t(b[1]) << 8);
  }
  // Little-endian whatever the host order: bytes 01 02 00 00 give 513.
  uint32_t u32() {
    const uint8_t* b = operand(4);
    return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  }
  int32_t i32() {
    const uint32_t u = u32();
    int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }
  std::string line() {
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p_, '\n', end_ - p_));
    if (!lf) throw std::runtime_error("teeth: pickle truncated");
    std::string s(reinterpret_cast<const char*>(p_), lf - p_);
    p_ = lf + 1;
    return s;
  }

  void need(size_t n, const char* op) {
    if (stack_.size() < n)
      malformed(std::string(op) + " needs " + std::to_string(n) + " stack value" +
                (n == 1 ? "" : "s"));
  }
  // Callers must check with need() first, since popping an empty vector is undefined.
  PRef pop() {
    PRef v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  size_t popMark(const char* op) {
    if (marks_.empty()) malformed(std::string(op) + " without a MARK");
    const size_t m = marks_.back();
    marks_.pop_back();
    // A mark is the stack height when it was set, and later operations may pop below it. With a
    // mark at 3, a REDUCE takes two values and pushes one, leaving height 2; a TUPLE that then
    // used the mark would slice past the end.
    if (m > stack_.size()) malformed(std::string(op) + " finds its MARK above the stack");
    return m;
  }

  // Values that are not tensors, or whose key is not a string, are dropped silently. Tensors in
  // nested dictionaries land in the same flat list under their own key, and repeated names are
  // kept in program order.
  void collect(const PRef& key, const PRef& value) {
    if (value->kind == PVal::Tensor && key->kind == PVal::Str)
      entries_.emplace_back(key->text, value);
  }

  void memoPut(int64_t index) {
    if (index < 0) malformed("negative memo index");
    if (stack_.empty()) return;
    memo_[static_cast<uint64_t>(index)] = stack_.back();
    if (static_cast<uint64_t>(index) >= memoSize_) memoSize_ = static_cast<uint64_t>(index) + 1;
  }
  // The bound is the highest index put, not the number of entries: after a single put at 5,
  // reading 3 gives None and reading 6 throws.
  void memoGet(int64_t index, const char* outOfRange) {
    if (index < 0 || static_cast<uint64_t>(index) >= memoSize_)
      throw std::runtime_error(outOfRange);
    auto it = memo_.find(static_cast<uint64_t>(index));
    stack_.push_back(it != memo_.end() ? it->second : make(PVal()));  // a hole reads as None
  }

  // Items keep the order in which they were pushed, so the top of the stack becomes the last item.
  void tupleOfTop(size_t n, const char* op) {
    need(n, op);
    std::vector<PRef> items(stack_.end() - n, stack_.end());
    stack_.resize(stack_.size() - n);
    stack_.push_back(makeTuple(std::move(items)));
  }

  void persistentId() {
    need(1, "BINPERSID");
    const PRef pid = pop();
    // Five items are required, though just the first three are read: the tag, the storage type and
    // the key. The key is kept as the storage's text, where reduce() picks it up.
    if (pid->kind != PVal::Tuple || pid->items.size() < 5 || pid->items[0]->text != "storage")
      throw std::runtime_error("teeth: unexpected persistent id in head .pt");
    const std::string& type = pid->items[1]->text;
    if (type != "torch FloatStorage")
      throw std::runtime_error("teeth: head .pt storage is " + type +
                               ", not torch FloatStorage — refusing to reinterpret it");
    PVal s;
    s.kind = PVal::Storage;
    s.text = pid->items[2]->text;
    stack_.push_back(make(std::move(s)));
  }

  void reduce() {
    need(2, "REDUCE");
    // The arguments lie on top of the callable, so they are popped first.
    const PRef args = pop();
    const PRef callable = pop();
    if (callable->text == "torch._utils _rebuild_tensor_v2") {
      if (args->items.size() < 4) throw std::runtime_error("teeth: malformed _rebuild_tensor_v2");
      PVal t;
      t.kind = PVal::Tensor;
      // The first argument is the storage made by persistentId(), whose text is its key; offset
      // and shape follow. No tensor data is read here.
      t.storage_key = args->items[0]->text;
      t.storage_offset = args->items[1]->integer;
      for (const PRef& d : args->items[2]->items) t.shape.push_back(d->integer);
      stack_.push_back(make(std::move(t)));
    } else if (callable->text == "collections OrderedDict") {
      PVal d;
      d.kind = PVal::Dict;
      stack_.push_back(make(std::move(d)));
    } else {
      throw std::runtime_error("teeth: head .pt calls " + callable->text +
                               " — this reader refuses code it does not model");
    }
  }

  void step(uint8_t op) {
    switch (op) {
      case '(':
        marks_.push_back(stack_.size());
        break;
      case ')':
        stack_.push_back(makeTuple({}));
        break;
      case 'J':
        stack_.push_back(makeInt(PVal::Int, i32()));
        break;
      case 'K':
        stack_.push_back(makeInt(PVal::Int, u8()));
        break;
      case 'M':
        stack_.push_back(makeInt(PVal::Int, u16()));
        break;
      case 'N':
        stack_.push_back(make(PVal()));
        break;
      case 'Q':
        persistentId();
        break;
      case 'R':
        reduce();
        break;
      case 'X': {
        const uint32_t n = u32();
        const uint8_t* b = operand(n);
        PVal s;
        s.kind = PVal::Str;
        s.text.assign(reinterpret_cast<const char*>(b), n);
        stack_.push_back(make(std::move(s)));
        break;
      }
      case 'b':
        break;
      case 'c': {
        PVal g;
        g.kind = PVal::Global;
        // Module and name are joined by one space, the form that persistentId() and reduce()
        // compare against, as in "collections OrderedDict".
        g.text = line();
        g.text += ' ';
        g.text += line();
        stack_.push_back(make(std::move(g)));
        break;
      }
      case 'h':
        memoGet(u8(), "teeth: pickle BINGET out of range");
        break;
      case 'j':
        memoGet(i32(), "teeth: pickle LONG_BINGET out of range");
        break;
      case 'q':
        memoPut(u8());
        break;
      case 'r':
        memoPut(i32());
        break;
      case 's': {
        need(2, "SETITEM");
        // The value lies above its key. The dictionary beneath both stays on the stack for later
        // stores.
        const PRef value = pop();
        const PRef key = pop();
        collect(key, value);
        break;
      }
      case 't': {
        const size_t m = popMark("TUPLE");
        std::vector<PRef> items(stack_.begin() + m, stack_.end());
        stack_.resize(m);
        stack_.push_back(makeTuple(std::move(items)));
        break;
      }
      case 'u': {
        const size_t m = popMark("SETITEMS");
        // Keys and values alternate upward from the mark: with m = 1 and five values on the stack,
        // the pairs are 1 with 2 and 3 with 4.
        for (size_t i = m; i + 1 < stack_.size(); i += 2) collect(stack_[i], stack_[i + 1]);
        stack_.resize(m);
        break;
      }
      case '}': {
        PVal d;
        d.kind = PVal::Dict;
        stack_.push_back(make(std::move(d)));
        break;
      }
      case 0x80:
        // The protocol number is skipped unchecked; a program that uses opcodes outside this set
        // stops at the default case.
        operand(1);
        break;
      case 0x85:
        tupleOfTop(1, "TUPLE1");
        break;
      case 0x86:
        tupleOfTop(2, "TUPLE2");
        break;
      case 0x87:
        tupleOfTop(3, "TUPLE3");
        break;
      case 0x88:
        stack_.push_back(makeInt(PVal::Bool, 1));
        break;
      case 0x89:
        stack_.push_back(makeInt(PVal::Bool, 0));
        break;
      // An unknown opcode has to end the run: its operand length is unknown, so the bytes after it
      // could be misread as opcodes.
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", op);
        throw std::runtime_error(std::string("teeth: unsupported pickle opcode 0x") + hex +
                                 " in head .pt");
      }
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<PRef> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, PRef> memo_;  // sparse: a large index costs no memory
  uint64_t memoSize_ = 0;                    // one past the largest index put
  PickleEntries entries_;
};

}  // namespace

PickleEntries runPickle(const uint8_t* prog, size_t size) {
  // A null program counts as empty whatever size says, which avoids arithmetic on a null pointer
  // and yields no entries.
  if (!prog) size = 0;
  return Machine(prog, size).run();
}

}  // namespace pt
}  // namespace tessera
}  // namespace le
