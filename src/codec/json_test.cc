/*
 * Exercises the JSON reader through its public calls. A table pairs texts with the exact Validate
 * error each must give, including depth at and just past 10000 levels. Other cases cover
 * DecodeMap's handling of member kinds, duplicate names, nulls and wrong top-level kinds. The last
 * set covers string decoding of escapes, surrogate pairs and invalid UTF-8, for keys and values
 * alike.
 */
#include "codec/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillrelay::codec::json {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  // Reserves space up front because the depth cases build inputs of up to about a million bytes.
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A depth of 3 gives "[[[]]]": opening brackets, then the same count of closing ones, with an
// empty innermost array.
std::string NestedArrays(size_t depth) { return Repeat("[", depth) + Repeat("]", depth); }

// Each level is an object with the key "a", and the innermost value is 1: a depth of 2 gives
// {"a":{"a":1}}.
std::string NestedObjects(size_t depth) {
  return Repeat("{\"a\":", depth) + "1" + Repeat("}", depth);
}

struct SyntaxCase {
  std::string input;
  std::string error;  // empty: well-formed
};

TEST(JsonValidateTest, Table) {
  const std::string kEnd = "unexpected end of JSON input";
  // The cases are grouped by the context named in the error. Each failing input puts its first bad
  // byte in that context, so the expected text also pins down which byte is reported.
  const SyntaxCase kCases[] = {
      {"{}", ""},
      {" \t\r\n{ \"a\" : [ 1 , -0.5e+3 , true , false , null ] }\r\n", ""},
      {"null", ""},
      {"0", ""},
      {"-0", ""},
      {"12.50E-07", ""},
      {"1e5", ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00aF\"", ""},
      {"[[],{},[{}]]", ""},
      {"\"\xff\xfe\"", ""},  // bytes are checked for UTF-8 only when decoded
      // The text ends before the value is complete.
      {"", kEnd},
      {" \t\r\n", kEnd},
      {"{", kEnd},
      {"{\"a\"", kEnd},
      {"{\"a\":", kEnd},
      {"{\"a\":1", kEnd},
      {"[1,", kEnd},
      {"\"abc", kEnd},
      {"\"\\", kEnd},
      {"\"\\u12", kEnd},
      {"tru", kEnd},
      {"-", kEnd},
      {"1.", kEnd},
      {"1e+", kEnd},
      // Where a value must begin.
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x9f", "invalid character '\\u009f' looking for beginning of value"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xa9", "invalid character '\xc2\xa9' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\v", "invalid character '\\v' looking for beginning of value"},
      {"\f", "invalid character '\\f' looking for beginning of value"},
      // Where a key must begin: after '{' and after a comma in an object.
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      // After a key, after a member, after an element.
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[\"a\"\"b\"]", "invalid character '\"' after array element"},
      // After the top-level value: leading zeros are a complete 0 first.
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"\"a\"\"", "invalid character '\"' after top-level value"},
      {"[]]", "invalid character ']' after top-level value"},
      {std::string("1\0", 2), "invalid character '\\x00' after top-level value"},
      // Inside strings.
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\n\"", "invalid character '\\n' in string literal"},
      {"\"\r\"", "invalid character '\\r' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\x1b\"", "invalid character '\\x1b' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      // Numbers.
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"[1E-]", "invalid character ']' in exponent of numeric literal"},
      // Literals.
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"truE", "invalid character 'E' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nul ", "invalid character ' ' in literal null (expecting 'l')"},
      // The first fault wins.
      {"[1,]]x", "invalid character ']' looking for beginning of value"},
      // Depth: 10000 levels are fine; the opening of level 10001 is refused,
      // whatever follows it.
      {NestedArrays(10000), ""},
      {NestedObjects(10000), ""},
      {Repeat("[{\"a\":", 5000) + "0" + Repeat("}]", 5000), ""},
      {NestedArrays(10001), "invalid character '[' exceeded max depth"},
      {NestedObjects(10001), "invalid character '{' exceeded max depth"},
      {Repeat("[", 10000) + "{", "invalid character '{' exceeded max depth"},
      {Repeat("[", 10001) + "x", "invalid character '[' exceeded max depth"},
  };
  for (const SyntaxCase& c : kCases) {
    // Only the first 40 bytes are printed, since the depth inputs run to about 20000 bytes.
    SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 40)));
    Error err = Validate(c.input);
    if (c.error.empty()) {
      // Prints the unexpected error text when a well-formed case fails.
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      // Stops this case before comparing the text of an error that never happened.
      ASSERT_TRUE(err.failed());
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

TEST(JsonValidateTest, HugeNestingNeedsNoDeepStack) {
  // Every level is a heap byte, not a stack frame; the test binary is also
  // run with `ulimit -s 1024` to show it.
  std::string deep = Repeat("[", 1 << 20);
  // With 1048576 opening brackets, Validate must stop at level 10001 and report the same depth
  // error as the table, not run out of stack.
  Error err = Validate(deep);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(), "invalid character '[' exceeded max depth");

  std::map<std::string, Value> m;
  // The object plus 9999 arrays make exactly 10000 levels, the limit, so Validate accepts it.
  // SkipComposite then walks the arrays with a counter.
  std::string wrapped = "{\"x\":" + NestedArrays(9999) + ",\"y\":\"z\"}";
  ASSERT_TRUE(DecodeMap(wrapped, &m).ok());
  EXPECT_EQ(m["x"].kind, Kind::kArray);
  // The member after the skipped array is read correctly only if the cursor resumed just past its
  // last ']'.
  EXPECT_EQ(m["y"].text, "z");
}

TEST(JsonDecodeMapTest, MembersByKind) {
  std::map<std::string, Value> m;
  ASSERT_TRUE(DecodeMap(" {\"access_token\":\"tok\",\"expires\":3.5e2,"
                        "\"ok\":true,\"no\":false,\"none\":null,"
                        "\"list\":[1,{\"a\":\"]\"}],\"obj\":{\"b\":[\"}\"]},"
                        "\"Access_Token\":\"other\",\"\\u0061\":\"esc\"} ",
                        &m)
                  .ok());
  struct Want {
    std::string key;
    Kind kind;
    std::string text;
  };
  const Want kWant[] = {
      {"access_token", Kind::kString, "tok"},
      {"expires", Kind::kNumber, "3.5e2"},
      {"ok", Kind::kBool, "true"},
      {"no", Kind::kBool, "false"},
      {"none", Kind::kNull, ""},
      {"list", Kind::kArray, ""},
      {"obj", Kind::kObject, ""},
      {"Access_Token", Kind::kString, "other"},  // names are not folded
      {"a", Kind::kString, "esc"},
  };
  // Matching the count as well as each entry proves no member was lost or added.
  EXPECT_EQ(m.size(), std::size(kWant));
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.key);
    auto it = m.find(w.key);
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->second.kind, w.kind);
    EXPECT_EQ(it->second.text, w.text);
  }
}

TEST(JsonDecodeMapTest, DocumentCases) {
  struct Case {
    std::string input;
    std::string error;
    std::map<std::string, std::string> texts;  // expected map, texts only
  };
  // Each case starts from a map holding "old". A null member replaces an earlier value with empty
  // text, and a failure leaves "old" untouched.
  const Case kCases[] = {
      {"null", "", {}},  // empties what was there
      {"{}", "", {{"old", "1"}}},
      {"{\"k\":\"1\",\"k\":\"2\"}", "", {{"old", "1"}, {"k", "2"}}},
      {"{\"k\":\"1\",\"k\":null}", "", {{"old", "1"}, {"k", ""}}},
      {"[]", "json: cannot unmarshal array into value of type map", {{"old", "1"}}},
      {"\"s\"", "json: cannot unmarshal string into value of type map", {{"old", "1"}}},
      {"12", "json: cannot unmarshal number into value of type map", {{"old", "1"}}},
      {"true", "json: cannot unmarshal bool into value of type map", {{"old", "1"}}},
      {"{\"k\":\"1\"} {", "invalid character '{' after top-level value", {{"old", "1"}}},
      {"", "unexpected end of JSON input", {{"old", "1"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    std::map<std::string, Value> m;
    // Seeded so each case shows whether DecodeMap cleared, kept or left alone what was there.
    m["old"] = Value{Kind::kString, "1"};
    Error err = DecodeMap(c.input, &m);
    EXPECT_EQ(err.text(), c.error);
    // Failure must match whether an error text is expected, so a success must carry empty text.
    EXPECT_EQ(err.failed(), !c.error.empty());
    std::map<std::string, std::string> texts;
    for (const auto& [k, v] : m) texts[k] = v.text;
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(JsonStringTest, EscapesSurrogatesAndInvalidUtf8) {
  const std::string kFffd = "\xef\xbf\xbd";
  // Covers pairs written in either letter case, lone halves followed by other characters, low
  // halves seen first, and invalid UTF-8 where each bad byte becomes one U+FFFD. A valid four-byte
  // sequence is copied unchanged.
  const std::pair<std::string, std::string> kCases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9 é")", "\xc3\xa9\xc3\x89 \xc3\xa9"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xf0\x9f\x98\x80x"},
      {R"("\ud800")", kFffd},
      {R"("\ud800x")", kFffd + "x"},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800\ud800\udc00")", kFffd + "\xf0\x90\x80\x80"},
      {R"("\udc00")", kFffd},
      {R"("\udc00\ud800")", kFffd + kFffd},
      {"\"\xff\"", kFffd},
      {"\"a\xe2\x82z\"", "a" + kFffd + kFffd + "z"},
      {"\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},  // UTF-8 encoded surrogate
      {"\"\xc0\xaf\"", kFffd + kFffd},              // overlong '/'
      {"\"\xf0\x9f\x98\"", kFffd + kFffd + kFffd},
      {"\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [input, want] : kCases) {
    SCOPED_TRACE(input);
    std::map<std::string, Value> m;
    // The same literal serves as key and value, so both paths through the string decoder are
    // checked at once.
    ASSERT_TRUE(DecodeMap("{" + input + ":" + input + "}", &m).ok());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, want);  // keys decode the same way
    EXPECT_EQ(m.begin()->second.text, want);
  }
}

}  // namespace
}  // namespace quillrelay::codec::json
