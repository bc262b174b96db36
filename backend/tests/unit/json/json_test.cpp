/*
 * Exercises the JSON helpers end to end. AppendString and Encode escape text for safe embedding
 * and sort object keys bytewise. DecodeStringFields reads a JSON body into a fixed set of named
 * string fields. Its keys match exactly or by case folding, unknown keys of any type are skipped,
 * and failures come back as Error text naming the character and parser state, or the JSON type
 * against the type name passed in. A local Sanitize function models how invalid UTF-8 should read,
 * and the round-trip test checks Encode followed by decoding against it.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace runbolt::json {
namespace {

using namespace std::string_literals;

// AppendString appends to its first argument, so starting from an empty string leaves only the
// quoted form.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// ---- Encoder ----

struct EscapeCase {
  std::string name;
  std::string in;
  std::string want;  // without the surrounding quotation marks
};

TEST(AppendString, Escaping) {
  const std::vector<EscapeCase> cases = {
      {"empty", "", ""},
      {"plain ASCII", "echo hi; ls -la /tmp", "echo hi; ls -la /tmp"},
      {"quote and backslash", R"(say "a\b")", R"(say \"a\\b\")"},
      {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"other controls", "\x00\x01\x0b\x1f"s, R"(\u0000\u0001\u000b\u001f)"},
      {"html", "<script>alert(1)&</script>",
       R"(\u003cscript\u003ealert(1)\u0026\u003c/script\u003e)"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"neighbours of the separators stay", "\u2027\u202a", "\u2027\u202a"},
      {"DEL and apostrophe as themselves", "\x7f'/", "\x7f'/"},
      {"multi-byte UTF-8 as itself", "é漢😀\uFFFD", "é漢😀\uFFFD"},
      {"boundaries of valid UTF-8", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"stray continuation", "a\x80z", R"(a\ufffdz)"},
      {"overlong two-byte", "\xC0\xAF", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
      {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"never-valid bytes", "\xF5\xFF", R"(\ufffd\ufffd)"},
      {"truncated at end", "x\xE2\x82", R"(x\ufffd\ufffd)"},
      {"truncated before ASCII", "\xE2\x82<", R"(\ufffd\ufffd\u003c)"},
      {"truncated four-byte before valid", "\xF0\x9F\x98é", R"(\ufffd\ufffd\ufffdé)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.want + "\"") << c.name;
  }
}

TEST(AppendString, AppendsToExistingText) {
  std::string out = "prefix:";
  AppendString(out, "a\"b");
  EXPECT_EQ(out, R"(prefix:"a\"b")");
}

TEST(Encode, KeysInByteOrderAndValueTypes) {
  // Encode orders keys by raw bytes, not by the order given. '<' (0x3C) comes before 'B', then
  // '_', then lower case, and "é" comes last because its bytes start at 0xC3. The key "<k>" sorts
  // by its unescaped bytes.
  const Object obj = {
      {"runtime", "bash"},
      {"b", std::int64_t{42}},
      {"B", true},
      {"_", false},
      {"a", std::int64_t{-7}},
      {"é", ""},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"<k>", "v&"},
  };
  EXPECT_EQ(Encode(obj),
            R"({"\u003ck\u003e":"v\u0026","B":true,"_":false,"a":-7,"b":42,)"
            R"("max":9223372036854775807,"min":-9223372036854775808,"runtime":"bash","é":""})");
  // An empty object encodes with no spaces.
  EXPECT_EQ(Encode({}), "{}");
  EXPECT_EQ(Encode({{"error", "internal error"}}), R"({"error":"internal error"})");
}

// ---- Decoder ----

struct Req {
  std::string content, runtime, expires_in;
  // Each StringField binds a key to a member's address, so the pointers are only good for the Req
  // that fields() was called on.
  std::array<StringField, 3> fields() {
    return {{{"content", &content}, {"runtime", &runtime}, {"expires_in", &expires_in}}};
  }
};

struct Decoded {
  std::string err;
  Req req;
};

Decoded Decode(std::string_view body, Req start = {}) {
  Decoded d{"", std::move(start)};
  // fields() is called on d.req after start has been moved into it, so the pointers target the
  // returned object and not the argument.
  const auto fields = d.req.fields();
  // The tests treat an empty error text as success.
  d.err = DecodeStringFields(body, "createRequest", fields).text();
  return d;
}

struct FieldsCase {
  std::string name;
  std::string body;
  std::string content, runtime, expires_in;
};

TEST(ErrorBody, OneEscapedErrorField) {
  EXPECT_EQ(Encode(ErrorBody("rate limit exceeded")), R"({"error":"rate limit exceeded"})");
  EXPECT_EQ(Encode(ErrorBody("bad \"x\" <y>\n")), R"({"error":"bad \"x\" \u003cy\u003e\n"})");
  EXPECT_EQ(Encode(ErrorBody("")), R"({"error":""})");
}

TEST(DecodeStringFields, AssignsFields) {
  // Key matching falls back to Unicode case folding: U+017F folds to s, but U+0130 does not match
  // i. Duplicates resolve to the last match, across spellings of the key. Only the first JSON
  // value is read, so anything after it is ignored.
  const std::vector<FieldsCase> cases = {
      {"empty object", "{}", "", "", ""},
      {"empty object with space", " \t\r\n{ \n}", "", "", ""},
      {"all keys", R"({"content":"x","runtime":"bash","expires_in":"1h"})", "x", "bash", "1h"},
      {"white space everywhere", " {\n \"content\" :\t\"x\" ,\r\n\"runtime\": \"sh\" } ", "x", "sh",
       ""},
      {"white space content kept", R"({"content":"   "})", "   ", "", ""},
      {"case-insensitive keys", R"({"Content":"a","RUNTIME":"b","Expires_In":"c"})", "a", "b", "c"},
      {"long s folds to s", "{\"expire\u017F_in\":\"7d\"}", "", "", "7d"},
      {"dotted I does not fold to i", "{\"runt\u0130me\":\"x\"}", "", "", ""},
      {"escaped key", R"({"\u0063ontent":"x"})", "x", "", ""},
      {"last duplicate wins", R"({"content":"a","content":"b","CONTENT":"c"})", "c", "", ""},
      {"extra keys of every type ignored",
       R"({"x":{"a":[1,{"b":"}]\"{"}],"c":{}},"content":"c","y":[[],[[]]],"z":true,)"
       R"("w":null,"v":-1.5e+3,"u":0,"t":"\"}"})",
       "c", "", ""},
      {"valid object then garbage", R"({"content":"x"} trailing {"content":"y")", "x", "", ""},
      {"valid object then bracket", R"({"runtime":"sh"}})", "", "sh", ""},
      {"null then garbage", "null garbage", "", "", ""},
      {"null glued to garbage", "nullx", "", "", ""},
      {"string escapes", R"({"content":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t", "", ""},
      {"unicode escapes", R"({"content":"\u00e9\u00E9\u6f22\u0000"})", "éé漢\0"s, "", ""},
      {"surrogate pair", R"({"content":"\ud83d\ude00!"})", "😀!", "", ""},
      {"lone high surrogate", R"({"content":"\ud83dx"})", "\uFFFDx", "", ""},
      {"lone low surrogate", R"({"content":"\ude00"})", "\uFFFD", "", ""},
      {"high surrogate then high-low pair", R"({"content":"\ud83d\ud83d\ude00"})", "\uFFFD😀", "",
       ""},
      {"high surrogate then ordinary escape", R"({"content":"\ud83d\u0041"})", "\uFFFDA", "", ""},
      {"reversed pair", R"({"content":"\ude00\ud83d"})", "\uFFFD\uFFFD", "", ""},
      {"invalid UTF-8 replaced per byte",
       "{\"content\":\"a\xFF"
       "b\xE2\x82"
       "c\xED\xA0\x80\"}",
       "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD", "", ""},
      {"valid UTF-8 and DEL kept", "{\"content\":\"é漢😀\x7f\"}", "é漢😀\x7f", "", ""},
  };
  for (const auto& c : cases) {
    const auto d = Decode(c.body);
    EXPECT_EQ(d.err, "") << c.name;
    EXPECT_EQ(d.req.content, c.content) << c.name;
    EXPECT_EQ(d.req.runtime, c.runtime) << c.name;
    EXPECT_EQ(d.req.expires_in, c.expires_in) << c.name;
  }
}

// A top-level null, or null for a single key, leaves the bound strings untouched.
TEST(DecodeStringFields, NullLeavesFieldsAsTheyAre) {
  const Req start{"c0", "r0", "e0"};
  for (const std::string body : {"null", " null ", R"({"content":null,"RUNTIME":null})"}) {
    const auto d = Decode(body, start);
    EXPECT_EQ(d.err, "") << body;
    EXPECT_EQ(d.req.content, "c0") << body;
    EXPECT_EQ(d.req.runtime, "r0") << body;
  }
  // A later null does not clear a value already assigned.
  const auto d = Decode(R"({"content":"x","content":null})");
  EXPECT_EQ(d.req.content, "x");
}

// The exact-case key wins over a folded one: "A" fills upper even though it would fold to "a".
// EXPECT_FALSE on the Error means the decode succeeded.
TEST(DecodeStringFields, ExactKeyBeatsCaseFold) {
  std::string lower, upper, token;
  const std::array<StringField, 3> fields = {{{"a", &lower}, {"A", &upper}, {"token", &token}}};
  EXPECT_FALSE(DecodeStringFields("{\"A\":\"1\",\"a\":\"2\",\"to\u212Aen\":\"t\"}", "r", fields));
  EXPECT_EQ(lower, "2");
  EXPECT_EQ(upper, "1");
  EXPECT_EQ(token, "t");  // the Kelvin sign folds to k
}

struct ErrorCase {
  std::string body;
  std::string err;
};

// Only the error text is checked; the fields' contents are not.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.body).err, c.err) << "body: " << c.body;
  }
}

// Empty or all-whitespace input gives "EOF"; input cut off anywhere after a value has begun gives
// "unexpected EOF".
TEST(DecodeStringFields, EndOfInput) {
  ExpectErrors({
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {" {\"content\"", "unexpected EOF"},
      {"{\"content\":", "unexpected EOF"},
      {"{\"content\":\"ab", "unexpected EOF"},
      {"{\"content\":\"ab\\", "unexpected EOF"},
      {"{\"content\":\"\\u12", "unexpected EOF"},
      {"{\"content\":\"x\",", "unexpected EOF"},
      {"{\"content\":\"x\"", "unexpected EOF"},
      {"{\"x\":[1,[]", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
  });
}

// The message names the offending character and what the parser was looking for. Control
// characters appear as escapes. A byte at 0x80 or above is shown as the code point with that
// single value, so the two-byte "é" is reported by its first byte only.
TEST(DecodeStringFields, SyntaxErrors) {
  ExpectErrors({
      {"x", "invalid character 'x' looking for beginning of value"},
      {"  }", "invalid character '}' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'x'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\f{}", R"(invalid character '\f' looking for beginning of value)"},
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\a", R"(invalid character '\a' looking for beginning of value)"},
      {"\v", R"(invalid character '\v' looking for beginning of value)"},
      {"é", "invalid character 'Ã' looking for beginning of value"},
      {"\xE9", "invalid character 'é' looking for beginning of value"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"\xA0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\xAD", R"(invalid character '\u00ad' looking for beginning of value)"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"content":})", "invalid character '}' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a""b"})", R"(invalid character '"' after object key)"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":"b"])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[true}", "invalid character '}' after array element"},
      {"{\"a\":\"b\x01\"}", R"(invalid character '\x01' in string literal)"},
      {"{\"content\":\"line\nbreak\"}", R"(invalid character '\n' in string literal)"},
      {"\"tab\there\"", R"(invalid character '\t' in string literal)"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\'")", R"(invalid character '\'' in string escape code)"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\u")", R"(invalid character '"' in \u hexadecimal character escape)"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[0.]", "invalid character ']' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1Ex", "invalid character 'x' in exponent of numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fa", "unexpected EOF"},
      {"fal ", "invalid character ' ' in literal false (expecting 's')"},
      {"fals0", "invalid character '0' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {R"({"content":nil})", "invalid character 'i' in literal null (expecting 'u')"},
  });
}

// A syntax error later in the body replaces an earlier type error in the result.
TEST(DecodeStringFields, SyntaxErrorWinsOverTypeError) {
  ExpectErrors({
      {R"({"content":5,"runtime":"sh","x":})",
       "invalid character '}' looking for beginning of value"},
      {"[1,2", "unexpected EOF"},
      {"\"text", "unexpected EOF"},
  });
  // Nothing is assigned when the value is malformed.
  const auto d = Decode(R"({"content":"x","runtime":"sh" "expires_in":"1h"})");
  // The missing comma comes after content and runtime, yet both stay empty, so the whole body is
  // checked before any field is assigned.
  EXPECT_EQ(d.req.content, "");
  EXPECT_EQ(d.req.runtime, "");
}

// When there are several type errors, only the first is reported. A top-level non-object is named
// against the type name passed in ("createRequest"). A top-level number or bool followed by junk
// ("12x", "false}") still gives the type error rather than a syntax error.
TEST(DecodeStringFields, TypeErrors) {
  ExpectErrors({
      {R"({"content":5,"runtime":"sh","expires_in":"1h"})",
       "json: cannot unmarshal number into field createRequest.content of type string"},
      {R"({"CONTENT":true})",
       "json: cannot unmarshal bool into field createRequest.content of type string"},
      {R"({"runtime":{"a":"b"}})",
       "json: cannot unmarshal object into field createRequest.runtime of type string"},
      {R"({"expires_in":[]})",
       "json: cannot unmarshal array into field createRequest.expires_in of type string"},
      {R"({"content":-0.5e-3})",
       "json: cannot unmarshal number into field createRequest.content of type string"},
      {R"({"content":1,"runtime":[]})",
       "json: cannot unmarshal number into field createRequest.content of type string"},
      {"[]", "json: cannot unmarshal array into value of type createRequest"},
      {R"(["content","x"])", "json: cannot unmarshal array into value of type createRequest"},
      {R"("content")", "json: cannot unmarshal string into value of type createRequest"},
      {"12", "json: cannot unmarshal number into value of type createRequest"},
      {"12x", "json: cannot unmarshal number into value of type createRequest"},
      {"01", "json: cannot unmarshal number into value of type createRequest"},
      {"-0.5E+10 ", "json: cannot unmarshal number into value of type createRequest"},
      {"true", "json: cannot unmarshal bool into value of type createRequest"},
      {"false}", "json: cannot unmarshal bool into value of type createRequest"},
  });
}

// After a type error, decoding goes on, and later keys, even a repeat of the failed one, are still
// assigned. The first error is the one returned.
TEST(DecodeStringFields, DecodingGoesOnAfterTypeError) {
  const auto d = Decode(R"({"content":5,"runtime":"sh","expires_in":"1h","content":"late"})");
  EXPECT_EQ(d.err, "json: cannot unmarshal number into field createRequest.content of type string");
  EXPECT_EQ(d.req.content, "late");
  EXPECT_EQ(d.req.runtime, "sh");
  EXPECT_EQ(d.req.expires_in, "1h");
}

TEST(DecodeStringFields, NestingDepth) {
  const std::size_t limit = 10000;
  // The object brace plus 9999 brackets makes exactly 10000 levels, which is accepted; 10001
  // brackets on their own are rejected.
  const std::string deep = R"({"x":)" + std::string(limit - 1, '[') + std::string(limit - 1, ']') +
                           R"(,"content":"ok"})";
  const auto d = Decode(deep);
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.req.content, "ok");
  EXPECT_EQ(Decode(std::string(limit + 1, '[')).err, "invalid character '[' exceeded max depth");
}

TEST(DecodeStringFields, LongContent) {
  // 16,384 CJK characters, one of them escaped, and a long ASCII run.
  std::string text;
  // 16,383 raw characters plus the escaped one give 16,384.
  for (int i = 0; i < 16383; ++i) text += "漢";
  const std::string ascii(100000, 'a');
  const auto d = Decode(R"({"content":")" + text + R"(\u6f22","runtime":")" + ascii + R"("})");
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.req.content, text + "漢");
  EXPECT_EQ(d.req.runtime, ascii);
}

// The text a reader of UTF-8 sees: every byte that starts no valid sequence becomes U+FFFD.
std::string Sanitize(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the sequence length: below 0x80 one byte, 0xC0–0xDF two, 0xE0–0xEF
    // three, 0xF0–0xF7 four. A lone continuation byte or a byte of 0xF8 and above gets 0, which
    // always fails.
    const std::size_t n = c < 0x80                ? 1
                          : c >= 0xC0 && c < 0xE0 ? 2
                          : c >= 0xE0 && c < 0xF0 ? 3
                          : c >= 0xF0 && c < 0xF8 ? 4
                                                  : 0;
    bool ok = n != 0 && i + n <= s.size();
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = cp << 6 | (d & 0x3F);
    }
    // The minimum per length rejects overlong forms; the next check also rejects surrogates and
    // anything above U+10FFFF.
    const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : n == 4 ? 0x10000 : 0;
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000);
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\uFFFD";
      // Only one byte is consumed on failure, so the following bytes are examined again. For
      // example, E2 82 '<' fails at '<', then 82 fails with length 0, then '<' is kept, giving two
      // U+FFFD characters and '<'.
      ++i;
    }
  }
  return out;
}

TEST(RoundTrip, EncodedStringsDecodeToTheSanitizedText) {
  // A fixed seed makes the 2000 random rounds repeat identically from run to run.
  std::mt19937 rng(20240611);
  // The NUL is appended as a separate std::string because a plain "\0" literal would add nothing.
  // The alphabet also holds broken UTF-8 bytes, so random strings mix valid and invalid sequences.
  const std::string alphabet = "ab\"\\/<>&\b\f\n\r\t\x01\x1f\x7f "s + "\0"s +
                               "é漢😀\u2028\u2029\xFF\x80\xE2\x82\xED\xA0\xF0\x9F";
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    const std::string encoded = Encode({{"content", s}});
    // Nothing unsafe is left raw in the output.
    for (unsigned char c : encoded) {
      ASSERT_TRUE(c >= 0x20 && c != '<' && c != '>' && c != '&') << encoded;
    }
    // The raw UTF-8 bytes of U+2028 must never appear in the output; the character is always
    // escaped.
    ASSERT_EQ(encoded.find("\xE2\x80\xA8"), std::string::npos);
    const auto d = Decode(encoded);
    ASSERT_EQ(d.err, "") << encoded;
    // The text that decodes back must equal the Sanitize model, so the encoder's replacements
    // match a byte-by-byte reading of the input.
    ASSERT_EQ(d.req.content, Sanitize(s)) << encoded;
  }
}

}  // namespace
}  // namespace runbolt::json
