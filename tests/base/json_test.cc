// The library's JSON reader: its grammar, its leniencies (part of its contract), its
// refusals, and the helpers built on it.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "base/le_json.h"
#include "test_util.h"

namespace {

using le::json::JParser;
using le::json::JVal;
using le_test::throwText;

// The reader works directly on the bytes of text, so text has to live until val() returns. val()
// reads one value and leaves whatever follows it, which is why the cases with trailing text still
// succeed here.
JVal parse(const std::string& text) {
  JParser p(text.data(), text.data() + text.size());
  return p.val();
}

// The parsed value is dropped; only the exception text counts. An accepted text comes back as "(no
// exception)", the marker the tables below compare against.
std::string parseError(const std::string& text) {
  return throwText([&] { parse(text); });
}

// A compact rendering of a value, to compare whole trees in one line.
std::string show(const JVal& v) {
  // Recurses through arrays and objects. Strings get single quotes but no escaping and keys stay
  // bare, so {"a":"b"} is shown as {a:'b'}.
  switch (v.kind) {
    case JVal::Null:
      return "null";
    case JVal::Bool:
      return v.b ? "true" : "false";
    case JVal::Number: {
      char buf[64];
      // %g keeps six significant digits, so -1.5e2 prints as -150 and an overflowed 1e400 as inf.
      // Numbers that differ only beyond the sixth digit look the same here.
      std::snprintf(buf, sizeof buf, "%g", v.num);
      return buf;
    }
    case JVal::String:
      return "'" + v.str + "'";
    case JVal::Array: {
      std::string s = "[";
      for (size_t i = 0; i < v.arr.size(); ++i) s += (i ? "," : "") + show(v.arr[i]);
      return s + "]";
    }
    case JVal::Object: {
      std::string s = "{";
      for (size_t i = 0; i < v.obj.size(); ++i)
        s += (i ? "," : "") + v.obj[i].first + ":" + show(v.obj[i].second);
      return s + "}";
    }
  }
  // Reached only when kind matches none of the cases above.
  return "?";
}

TEST(JsonReader, GrammarAndLeniencies) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  // An empty want marks a text that is refused. The loop skips it, and its message is checked
  // after the loop.
  const std::vector<Case> cases = {
      {"empty object with blanks", "{ \t\r\n }", "{}"},
      {"empty array with blanks", "[ \n ]", "[]"},
      {"leading blanks", "\n\t 5", "5"},
      {"nested", R"({"a": [1, {"b": null}], "c": true})", "{a:[1,{b:null}],c:true}"},
      {"text after the value is ignored", "{\"a\":1} trailing ] garbage", "{a:1}"},
      {"keywords matched on their letters only", "[truex]", ""},
      {"keyword prefix", "falsehood", "false"},
      {"null", "null", "null"},
      {"\\u reads as one question mark", R"("a\u00e9b")", "'a?b'"},
      {"\\u with fewer than four left", R"("\u12")", "'?12'"},
      {"escapes", R"("\"\\\/\b\f\n\r\tq\z")", "'\"\\/\b\f\n\r\tqz'"},
      {"unterminated string ends at the end", "\"abc", "'abc'"},
      {"a key's opening quote is not checked", "{'a\": 1}", "{a:1}"},
      {"missing colon is tolerated", R"({"a" 1, "b":2})", "{a:1,b:2}"},
      {"duplicate keys are kept", R"({"a":1,"a":2})", "{a:1,a:2}"},
      {"numbers as strtod reads them", "[-1.5e2, 0x10, .5, 1e400]", "[-150,16,0.5,inf]"},
      {"nan is a number", "nan", "nan"},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) continue;
    EXPECT_EQ(show(parse(c.text)), c.want) << c.what;
  }
  // "[truex]": a Bool, then "x" is neither "," nor "]".
  EXPECT_EQ(parseError("[truex]"), "teeth: malformed JSON array");
  // A value has no such leniency: a single quote starts no value.
  EXPECT_EQ(parseError("[1, 'ab']"), "teeth: bad JSON number");
}

TEST(JsonReader, Refusals) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  // Declarators are initialised left to right, so deepBad can copy deepOk while it still holds
  // only opening brackets. The closing brackets are appended to deepOk afterwards. deepBad stays
  // unclosed, and it still has to fail on depth rather than on truncation.
  std::string deepOk(le::json::kMaxDepth, '['), deepBad = deepOk + "[";
  deepOk += std::string(le::json::kMaxDepth, ']');
  // The two trailing commas fail differently. After "[1," a value is expected and "]" starts no
  // number. After {"a":1, a key is expected and its opening quote is not checked, so "}" is taken
  // in its place, the key runs to the end and no text is left for the value.
  const std::vector<Case> cases = {
      {"empty input", "", "teeth: JSON truncated"},
      {"blanks only", " \n\t", "teeth: JSON truncated"},
      {"comma before the closing bracket", "[1,]", "teeth: bad JSON number"},
      {"a bare word", "hello", "teeth: bad JSON number"},
      {"short keyword", "nul", "teeth: bad JSON number"},
      {"array without a separator", "[1 2]", "teeth: malformed JSON array"},
      {"unclosed array", "[1", "teeth: malformed JSON array"},
      {"object without a separator", R"({"a":1 "b":2})", "teeth: malformed JSON object"},
      {"unclosed object", R"({"a":1)", "teeth: malformed JSON object"},
      {"trailing comma in an object", R"({"a":1,})", "teeth: JSON truncated"},
      {"key without a value", R"({"a")", "teeth: JSON truncated"},
      {"nesting at the limit", deepOk, "(no exception)"},
      {"nesting beyond the limit", deepBad, "teeth: JSON nests deeper than 256 levels"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.text), c.want) << c.what;
}

// A whole document: the value and blanks only; everything parseJson refuses is refused too, with
// the same text.
TEST(JsonReader, WholeDocument) {
  using le::json::parseDocument;
  // parseDocument puts its label, here "doc", in front of the reader's own message, so both
  // "teeth: " prefixes belong in the expected text.
  const std::string head = "teeth: doc is not readable JSON: ";
  struct Case {
    std::string text, want;  // want: "" for accepted
  } cases[] = {
      {"{\"a\": [1, 2]}", ""},
      {" \n{\"a\": 1}\r\n\t ", ""},
      {"{\"a\": 1} x", head + "teeth: text follows the JSON value"},
      {"{\"a\": 1}}", head + "teeth: text follows the JSON value"},
      {"[1] [2]", head + "teeth: text follows the JSON value"},
      {"{\"a\": 1", head + "teeth: malformed JSON object"},
      {"{\"a\":", head + "teeth: JSON truncated"},
      {"", head + "teeth: JSON truncated"},
  };
  for (const Case& c : cases) {
    const std::string got = throwText([&] { parseDocument(c.text, "doc"); });
    EXPECT_EQ(got, c.want.empty() ? "(no exception)" : c.want) << c.text;
    // rfind with position 0 is a starts-with test. The refusal of trailing text is left out of the
    // comparison because parseJson accepts such text; the other refusals must read the same from
    // both functions.
    if (c.want.rfind(head + "teeth: text follows", 0) != 0 && !c.want.empty()) {
      EXPECT_EQ(got, throwText([&] { le::json::parseJson(c.text, "doc"); })) << c.text;
    }
  }
}

TEST(JsonReader, ReaderStaysInsideItsRange) {
  // A range that ends before the text does: nothing past `end` is read.
  const std::string text = "[12345]";
  // The reader sees 12 and then the end of the range where "," or "]" should stand. Had it read
  // on, it would have found 345 and the closing bracket and accepted the array.
  JParser p(text.data(), text.data() + 3);  // "[12"
  EXPECT_EQ(throwText([&] { p.val(); }), "teeth: malformed JSON array");
  // The character after the range is another digit, so a number conversion that ran past the end
  // would yield 12345 instead of 123.
  JParser q(text.data() + 1, text.data() + 4);  // "123"
  EXPECT_EQ(q.val().num, 123.0);
}

TEST(JsonReader, LookupsAndHelpers) {
  using namespace le::json;
  const JVal v = parse(R"({"s": "", "t": 5, "n": 2.5, "s": "second", "o": {"x": "y"}})");
  EXPECT_EQ(v.find("s")->str, "");  // the first of the duplicates
  EXPECT_EQ(v.find("missing"), nullptr);
  // req returns a reference and throws for an absent key, while find reports absence with a null
  // pointer.
  EXPECT_EQ(v.req("n").num, 2.5);
  EXPECT_EQ(throwText([&] { v.req("k"); }), "teeth: member JSON lacks key 'k'");
  EXPECT_EQ(v.find("t")->str, "");   // a number's string is empty
  EXPECT_EQ(v.find("o")->num, 0.0);  // an object's number is 0
  EXPECT_EQ(v.find("o")->find("x")->str, "y");
  EXPECT_EQ(v.find("n")->find("x"), nullptr);  // not an object

  EXPECT_EQ(optStr(v, "s", "def"), "");  // exists and is a String, even empty
  EXPECT_EQ(optStr(v, "t", "def"), "def");
  EXPECT_EQ(optStr(v, "zz", "def"), "def");
  EXPECT_EQ(reqNum(v, "n", "LBL"), 2.5);
  // A member of the wrong kind and a missing member give the same message, with the caller's label
  // as its subject.
  EXPECT_EQ(throwText([&] { reqNum(v, "s", "LBL"); }), "teeth: LBL lacks numeric 's'");
  EXPECT_EQ(throwText([&] { reqNum(v, "zz", "LBL"); }), "teeth: LBL lacks numeric 'zz'");

  // Unlike parseDocument, parseJson ignores the tail.
  EXPECT_EQ(show(parseJson("  [1]  tail", "doc")), "[1]");
  EXPECT_EQ(throwText([] { parseJson("[1,", "doc.json"); }),
            "teeth: doc.json is not readable JSON: teeth: JSON truncated");

  struct Trunc {
    double in;
    int32_t want;
  };
  // Fractions are cut toward zero, NaN becomes 0 and values out of range stop at the nearest
  // limit, so 1e20 gives INT32_MAX. A plain cast of NaN or 1e20 would be undefined behaviour.
  for (const Trunc& t :
       {Trunc{2.9, 2}, Trunc{-2.9, -2}, Trunc{std::nan(""), 0}, Trunc{1e20, INT32_MAX},
        Trunc{-1e20, INT32_MIN}, Trunc{2147483647.0, INT32_MAX}, Trunc{-2147483648.0, INT32_MIN}})
    EXPECT_EQ(truncI32(t.in), t.want) << t.in;
}

}  // namespace
