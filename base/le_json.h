// The library's small JSON reader: the bundle manifest is checked with it, and the teeth
// borrow reads its bank sidecar, head configuration and the manifest's tessera and unified
// blocks with it. Its texts begin "teeth: " whoever reads with it (the teeth members' refusals
// quote them). It is lenient on purpose (see JParser) and keeps object members in document
// order, duplicates included; every lookup takes the first member whose key matches byte for
// byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace le {
namespace json {

struct JVal {
  enum Kind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  Kind kind = Null;
  bool b = false;
  double num = 0.0;
  std::string str;
  std::vector<JVal> arr;
  std::vector<std::pair<std::string, JVal>> obj;

  bool isObject() const { return kind == Object; }
  bool isArray() const { return kind == Array; }
  bool isString() const { return kind == String; }
  bool isNumber() const { return kind == Number; }

  // The first member named `key`, or null (also for a value that is not an object).
  const JVal* find(const std::string& key) const;
  // The first member named `key`; throws "teeth: member JSON lacks key '<key>'".
  const JVal& req(const std::string& key) const;
};

// Nesting deeper than this is refused ("teeth: JSON nests deeper than 256 levels"), so a
// hostile document cannot exhaust the stack of the recursive reader.
constexpr int kMaxDepth = 256;

// A cursor over [p, end). Blanks are space, tab, line feed and carriage return.
// Leniencies, kept on purpose: "true", "false" and "null" are matched on their letters alone;
// a string's opening character is skipped unchecked and an unterminated string ends at the end
// of input; "\u" yields a single '?'; a missing ':' in an object is tolerated; nothing after
// the top-level value is checked. Numbers are read like strtod in the "C" locale.
class JParser {
 public:
  JParser(const char* p, const char* end) : p_(p), end_(end) {}

  JVal val();          // any value (blanks skipped first)
  JVal objv();         // at '{'
  JVal arrv();         // at '['
  std::string strv();  // at the opening quote

  const char* pos() const { return p_; }
  // True when only blanks remain.
  bool atEnd();

 private:
  void skipBlanks();
  bool startsWith(const char* word, size_t n) const;
  JVal numv();
  JVal nested(JVal (JParser::*read)());

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

// Skips leading blanks, parses one value and ignores what follows. A reader error becomes
// "teeth: " + label + " is not readable JSON: " + the reader's message.
JVal parseJson(const std::string& text, const std::string& label);

// One complete document: parseJson, and only blanks may follow the value (else the reader's
// message is "teeth: text follows the JSON value").
JVal parseDocument(const std::string& text, const std::string& label);

// The member's string when it exists and is a String (even when empty), else `def`.
std::string optStr(const JVal& obj, const std::string& key, const std::string& def);

// The member's number when it exists and is a Number; else throws
// "teeth: " + label + " lacks numeric '" + key + "'".
double reqNum(const JVal& obj, const std::string& key, const std::string& label);

// A JSON number as int32, truncated toward zero; NaN reads as 0 and values beyond the int32
// range saturate, so a hostile number can never make the conversion undefined.
int32_t truncI32(double v);

}  // namespace json
}  // namespace le
