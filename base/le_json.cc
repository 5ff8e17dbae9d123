/*
 * Turns JSON text into a tree of JVal nodes by recursive descent, and offers typed lookups on that
 * tree. val() chooses a reader by the first non-blank character, and the array and object readers
 * call back into val(), so nesting in the text becomes call depth. The readers share the cursor
 * p_, which each leaves just after what it consumed. Errors travel as exceptions, which both parse
 * functions rethrow under the caller's label.
 */
#include "base/le_json.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace le {
namespace json {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters strtod may consume: leading white space, signs, digits, the point, letters (hex
// digits, exponents, "inf", "nan(...)") and the parentheses and underscore of "nan(...)".
bool strtodChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
}

// The white space strtod skips in the C locale, wider than isBlank by vertical tab and form feed.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Plain strtod follows the process locale, where a decimal comma would make "1.5" stop at 1. The
// locale is created once and kept; if creation fails this is null and numv falls back to strtod.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// A linear scan, so the first of duplicate keys wins. The pointer refers into this node's own
// storage.
const JVal* JVal::find(const std::string& key) const {
  if (kind != Object) return nullptr;
  for (const auto& m : obj)
    if (m.first == key) return &m.second;
  return nullptr;
}

const JVal& JVal::req(const std::string& key) const {
  if (const JVal* v = find(key)) return *v;
  throw std::runtime_error("teeth: member JSON lacks key '" + key + "'");
}

void JParser::skipBlanks() {
  while (p_ < end_ && isBlank(*p_)) ++p_;
}

bool JParser::atEnd() {
  skipBlanks();
  return p_ >= end_;
}

bool JParser::startsWith(const char* word, size_t n) const {
  // The length test comes first so that memcmp cannot read past end_.
  return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0;
}

// Bounds recursion so that deeply nested text throws instead of exhausting the stack. A throw
// skips the decrement, so a parser is not to be reused after one; both parse functions discard
// theirs.
JVal JParser::nested(JVal (JParser::*read)()) {
  if (++depth_ > kMaxDepth)
    throw std::runtime_error("teeth: JSON nests deeper than " + std::to_string(kMaxDepth) +
                             " levels");
  JVal v = (this->*read)();
  --depth_;
  return v;
}

JVal JParser::val() {
  skipBlanks();
  if (p_ >= end_) throw std::runtime_error("teeth: JSON truncated");
  const char c = *p_;
  if (c == '{') return nested(&JParser::objv);
  if (c == '[') return nested(&JParser::arrv);
  JVal v;
  if (c == '"') {
    v.kind = JVal::String;
    v.str = strv();
    return v;
  }
  if (startsWith("true", 4) || startsWith("false", 5)) {
    v.kind = JVal::Bool;
    v.b = *p_ == 't';
    p_ += v.b ? 4 : 5;
    return v;
  }
  if (startsWith("null", 4)) {
    p_ += 4;
    // The untouched default JVal stands for null.
    return v;
  }
  // Whatever matched nothing above is tried as a number, so the "]" in "[1,]" ends as a bad
  // number.
  return numv();
}

// strtod works on a terminated copy of the candidate characters, so the reader never depends
// on a terminator after `end` and never reads past it; the copy holds every character strtod
// could consume, so the result is the same as strtod on the text itself.
JVal JParser::numv() {
  const char* q = p_;
  while (q < end_ && isSpace(*q)) ++q;
  while (q < end_ && strtodChar(*q)) ++q;
  const std::string run(p_, q);
  char* stop = nullptr;
  const locale_t c = cLocale();
  const double d = c ? strtod_l(run.c_str(), &stop, c) : std::strtod(run.c_str(), &stop);
  if (stop == run.c_str()) throw std::runtime_error("teeth: bad JSON number");
  // Advances by what strtod consumed, not by the whole run: "12abc" moves two characters and
  // leaves "abc" to the caller.
  p_ += stop - run.c_str();
  JVal v;
  v.kind = JVal::Number;
  v.num = d;
  return v;
}

std::string JParser::strv() {
  std::string s;
  if (p_ < end_) ++p_;  // the opening quote, not checked
  while (p_ < end_) {
    const char c = *p_++;
    if (c == '"') return s;
    if (c != '\\') {
      s.push_back(c);
      continue;
    }
    if (p_ >= end_) break;
    const char e = *p_++;
    switch (e) {
      case 'b':
        s.push_back('\b');
        break;
      case 'f':
        s.push_back('\f');
        break;
      case 'n':
        s.push_back('\n');
        break;
      case 'r':
        s.push_back('\r');
        break;
      case 't':
        s.push_back('\t');
        break;
      case 'u':
        s.push_back('?');
        if (end_ - p_ >= 4) p_ += 4;
        break;
      default:
        // Covers the quote, backslash and slash, which stand for themselves.
        s.push_back(e);
        break;
    }
  }
  return s;
}

JVal JParser::arrv() {
  JVal v;
  v.kind = JVal::Array;
  ++p_;  // '['
  skipBlanks();
  // The empty array needs its own exit, because val() would throw on "]".
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    return v;
  }
  for (;;) {
    v.arr.push_back(val());
    skipBlanks();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      continue;
    }
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return v;
    }
    throw std::runtime_error("teeth: malformed JSON array");
  }
}

JVal JParser::objv() {
  JVal v;
  v.kind = JVal::Object;
  ++p_;  // '{'
  skipBlanks();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return v;
  }
  for (;;) {
    skipBlanks();
    std::string key = strv();
    skipBlanks();
    if (p_ < end_ && *p_ == ':') ++p_;
    JVal member = val();
    // Members keep their text order, and duplicates are all stored.
    v.obj.emplace_back(std::move(key), std::move(member));
    skipBlanks();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      continue;
    }
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return v;
    }
    throw std::runtime_error("teeth: malformed JSON object");
  }
}

JVal parseJson(const std::string& text, const std::string& label) {
  try {
    JParser parser(text.data(), text.data() + text.size());
    // Stops after the first value; text behind it is ignored here, whereas parseDocument rejects
    // it.
    return parser.val();
  } catch (const std::exception& e) {
    throw std::runtime_error("teeth: " + label + " is not readable JSON: " + e.what());
  }
}

JVal parseDocument(const std::string& text, const std::string& label) {
  try {
    JParser parser(text.data(), text.data() + text.size());
    JVal v = parser.val();
    // atEnd() skips blanks first, so a trailing newline passes.
    if (!parser.atEnd()) throw std::runtime_error("teeth: text follows the JSON value");
    return v;
  } catch (const std::exception& e) {
    throw std::runtime_error("teeth: " + label + " is not readable JSON: " + e.what());
  }
}

std::string optStr(const JVal& obj, const std::string& key, const std::string& def) {
  const JVal* v = obj.find(key);
  // A value of another type yields the default just as a missing key does.
  return v && v->kind == JVal::String ? v->str : def;
}

double reqNum(const JVal& obj, const std::string& key, const std::string& label) {
  const JVal* v = obj.find(key);
  if (!v || v->kind != JVal::Number)
    throw std::runtime_error("teeth: " + label + " lacks numeric '" + key + "'");
  return v->num;
}

int32_t truncI32(double v) {
  // NaN compares false with both bounds and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // Clamping keeps the cast in range: 3e9 gives 2147483647, while 2.9 and -2.9 truncate to 2 and
  // -2.
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

}  // namespace json
}  // namespace le
