/*
 * Drives the script API handlers through the harness Server, which answers each call with an
 * Answer and exposes its fake store (db) and clock (now). The creation tests check the exact JSON
 * body, the URL scheme chosen from the Host, the 400 messages from decoding, validation and the
 * runtime check, and the 500s on store or randomness failure. The create helper gives later GET
 * and DELETE tests the id and the plaintext token it pulls from a 201 body, while the store keeps
 * only the token's digest. Tests move s.now to reach expiry and set db fail fields to force store
 * errors.
 */
#include "handler/script.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness.hpp"
#include "model/time.hpp"

namespace runbolt::handler {
namespace {

using testing::Answer;
using testing::Server;

// The exact Content-Type string, charset included, expected on JSON answers for both success and
// error bodies.
const std::string kJSON = "application/json; charset=utf-8";

// Builds one validation message in the form the handler emits when a createRequest field fails a
// rule; callers join several with newlines, e.g. line("Content", "required") then line("Runtime",
// "required").
std::string line(std::string_view field, std::string_view rule) {
  return "Key: 'createRequest." + std::string(field) + "' Error:Field validation for '" +
         std::string(field) + "' failed on the '" + std::string(rule) + "' tag";
}

// Wraps text in the {"error":...} envelope, escaped with json::AppendString, so expected bodies
// match the handler's escaping byte for byte.
std::string errorJSON(std::string_view text) {
  std::string out = "{\"error\":";
  json::AppendString(out, text);
  return out + "}";
}

// Backslash-escapes regex metacharacters so a literal, such as the formatted expiry time, can be
// spliced into a pattern and match only itself.
std::string regexQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Creates a script and returns (id, token).
std::pair<std::string, std::string> create(Server& s, std::string_view content,
                                           std::string_view runtime = "bash",
                                           std::string_view expires = "1h") {
  // The content goes through AppendString so quotes and control bytes are escaped, but runtime and
  // expires are spliced in raw and must need no JSON escaping.
  std::string body;
  body += "{\"content\":";
  json::AppendString(body, content);
  body += ",\"runtime\":\"" + std::string(runtime) + "\",\"expires_in\":\"" + std::string(expires) +
          "\"}";
  Answer a = s.call("POST", "/api/scripts", body);
  // EXPECT rather than ASSERT, because ASSERT macros return void and cannot be used in a function
  // that returns a value.
  EXPECT_EQ(a.status, 201) << a.body;
  std::smatch m;
  // Depends on admin_token coming before id in the body, as the key-order test requires; group 1
  // is the token and group 2 the id.
  std::regex re(R"re("admin_token":"([^"]+)".*"id":"([^"]+)")re");
  if (!std::regex_search(a.body, m, re)) {
    ADD_FAILURE() << a.body;
    // Records the failure and returns an empty id and token, so the calling test keeps running.
    return {};
  }
  // Swaps the capture order so the pair comes back as (id, token).
  return {m[2], m[1]};
}

TEST(CreateScript, SuccessBodyInKeyOrder) {
  Server s;
  Answer a =
      s.call("POST", "/api/scripts", R"({"content":"x","runtime":"bash","expires_in":"1h"})");
  // The whole body is matched below, so key order and the absence of any other key are both
  // checked.
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.header("Content-Type"), kJSON);
  // Creation happens at Server::kT0, so an expiry of "1h" must come out exactly 3600 s later.
  const std::string expires =
      model::FormatRFC3339(model::Time{Server::kT0.ns + 3600 * model::kSecond});
  // The token is 64 characters from the URL-safe base64 alphabet and the id is 8 alphanumerics;
  // the \2 back-references require the same id in command, id and url.
  const std::regex want(
      R"re(\{"admin_token":"([A-Za-z0-9_-]{64})","command":"curl http://localhost:8080/raw/)re"
      R"re(([A-Za-z0-9]{8}) \| bash","expires_at":")re" +
      regexQuote(expires) +
      R"re(","id":"\2","runtime":"bash","url":"http://localhost:8080/raw/\2"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.body, m, want)) << a.body;
  const model::Script& row = s.db.rows.at(m[2]);
  EXPECT_EQ(row.Content, "x");
  // The row stores TokenDigest of the returned token rather than the token itself.
  EXPECT_EQ(row.AdminToken, service::TokenDigest(m[1].str()));
}

TEST(CreateScript, SchemeFromHostPrefix) {
  struct Case {
    std::string host, scheme;
  };
  const Case cases[] = {
      {"localhost:8080", "http"}, {"localhost", "http"},
      {"localhost2", "http"},     {"127.0.0.1:8080", "http"},
      {"127.0.0.10", "http"},     {"LOCALHOST", "https"},
      {"[::1]:8080", "https"},    {"example.com", "https"},
      {"127.0.0.2", "https"},     {"", "https"},
      {"run.localhost", "https"},
  };
  for (const Case& c : cases) {
    // A fresh Server per case, so every case starts with an empty store.
    Server s;
    Answer a = s.call("POST", "/api/scripts", R"({"content":"x","runtime":"sh","expires_in":"7d"})",
                      c.host);
    ASSERT_EQ(a.status, 201) << c.host;
    const std::string url = c.scheme + "://" + c.host + "/raw/";
    EXPECT_NE(a.body.find("\"url\":\"" + url), std::string::npos) << c.host << " " << a.body;
    EXPECT_NE(a.body.find("\"command\":\"curl " + url), std::string::npos) << a.body;
  }
}

TEST(CreateScript, RejectedBodies) {
  // All three required fields missing, reported in struct field order and separated by newlines.
  const std::string three = line("Content", "required") + "\n" + line("Runtime", "required") +
                            "\n" + line("ExpiresIn", "required");
  struct Case {
    std::string name, body, error;
  };
  // The cases show the order of checks: decoding first, then every field's rules together
  // (required, max, oneof), and only after that the runtime catalogue. So "perl" together with a
  // bad lifetime reports only the lifetime. The 16385 escaped characters fail max just as 16385
  // ASCII bytes do.
  const Case cases[] = {
      {"empty object", "{}", three},
      {"null", "null", three},
      {"nulls", R"({"content":null,"runtime":null,"expires_in":null})", three},
      {"rules before catalogue", R"({"content":"x","runtime":"perl","expires_in":"2h"})",
       line("ExpiresIn", "oneof")},
      {"oneof is case-sensitive", R"({"content":"x","runtime":"bash","expires_in":"1H"})",
       line("ExpiresIn", "oneof")},
      {"two fields", R"({"content":"","runtime":"","expires_in":"24h"})",
       line("Content", "required") + "\n" + line("Runtime", "required")},
      {"too long",
       R"({"content":")" + std::string(16385, 'a') + R"(","runtime":"sh","expires_in":"1h"})",
       line("Content", "max")},
      {"too long and no lifetime",
       R"({"content":")" + repeat("\\u4e2d", 16385) + R"(","runtime":"sh"})",
       line("Content", "max") + "\n" + line("ExpiresIn", "required")},
      {"catalogue is exact", R"({"content":"x","runtime":"Bash","expires_in":"7d"})",
       "invalid runtime, supported: bash, zsh, sh, fish, python3, node, ruby, php"},
      {"blank around runtime", R"({"content":"x","runtime":" sh","expires_in":"7d"})",
       "invalid runtime, supported: bash, zsh, sh, fish, python3, node, ruby, php"},
      {"empty body", "", "EOF"},
      {"white space body", " \n\t", "EOF"},
      {"cut off", R"({"content":"x","runt)", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Server s;
    Answer a = s.call("POST", "/api/scripts", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.header("Content-Type"), kJSON) << c.name;
    EXPECT_EQ(a.body, errorJSON(c.error)) << c.name;
    // No store call at all, so each rejection happens before the store is reached.
    EXPECT_EQ(s.db.calls(), 0) << c.name;
  }
}

// Type mismatches and malformed JSON produce decoder messages that are not pinned here; the test
// only requires that some text is present and that it is not a validation message.
TEST(CreateScript, DecoderErrorsAreShown) {
  for (std::string body : {R"({"content":5,"runtime":"sh","expires_in":"1h"})", "[1]", "{x",
                           R"({"content":"x","runtime":true,"expires_in":"1h"})"}) {
    Server s;
    Answer a = s.call("POST", "/api/scripts", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(a.body.starts_with("{\"error\":\"")) << a.body;
    // Longer than an error with an empty string, so the message has at least one character.
    EXPECT_GT(a.body.size(), std::string("{\"error\":\"\"}").size()) << body;
    EXPECT_EQ(a.body.find("Field validation"), std::string::npos) << a.body;
    EXPECT_EQ(s.db.calls(), 0) << body;
  }
}

TEST(CreateScript, AcceptedBodies) {
  struct Case {
    std::string name, body, content;
  };
  const std::string cjk = repeat("\xe4\xb8\xad", 16384);  // 49,152 bytes
  // 16384 is the largest content accepted: 16384 multibyte characters (49,152 bytes) pass while
  // 16385 fail, so max counts characters, not bytes. Whitespace-only content meets required,
  // unknown keys are ignored, and text after the first JSON value is not read.
  const Case cases[] = {
      {"white space is content", R"({"content":"   ","runtime":"bash","expires_in":"24h"})", "   "},
      {"extra key", R"({"content":"x","runtime":"sh","expires_in":"30d","extra":1})", "x"},
      {"trailing text", R"({"content":"x","runtime":"sh","expires_in":"30d"} trailing {)", "x"},
      {"16384 ASCII",
       R"({"content":")" + std::string(16384, 'a') + R"(","runtime":"sh","expires_in":"1h"})",
       std::string(16384, 'a')},
      {"16384 CJK", R"({"content":")" + cjk + R"(","runtime":"sh","expires_in":"1h"})", cjk},
      {"16384 escaped CJK",
       R"({"content":")" + repeat("\\u4e2d", 16384) + R"(","runtime":"sh","expires_in":"1h"})",
       cjk},
  };
  for (const Case& c : cases) {
    Server s;
    Answer a = s.call("POST", "/api/scripts", c.body);
    ASSERT_EQ(a.status, 201) << c.name << ": " << a.body.substr(0, 300);
    // Exactly one row per accepted create.
    ASSERT_EQ(s.db.rows.size(), 1u);
    EXPECT_EQ(s.db.rows.begin()->second.Content, c.content) << c.name;
  }
}

// Fails every random read, to reach the error path for identifier or token generation.
class FailingSource : public idgen::RandomSource {
 public:
  Error read(std::span<unsigned char>) override { return Error::New("no entropy"); }
};

TEST(CreateScript, ServiceFailuresAreInternalErrors) {
  {
    Server s;
    // The store's message is not passed to the client; only the generic internal-error text is
    // returned.
    s.db.failInsert = Error::New("UNIQUE constraint failed: scripts.id");
    Answer a =
        s.call("POST", "/api/scripts", R"({"content":"x","runtime":"sh","expires_in":"1h"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"error":"internal error"})");
  }
  {
    FailingSource src;
    Server s(&src);
    Answer a =
        s.call("POST", "/api/scripts", R"({"content":"x","runtime":"sh","expires_in":"1h"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, R"({"error":"internal error"})");
    // Randomness is drawn before the insert, so a failing source ends creation without a store
    // call.
    EXPECT_EQ(s.db.calls(), 0);
  }
}

TEST(GetScript, DetailBody) {
  Server s;
  auto [id, token] = create(s, "x");
  // Five nanoseconds after creation, still well before expiry, so expired is false.
  s.now = model::Time{Server::kT0.ns + 5};
  Answer a = s.call("GET", "/api/scripts/" + id);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), kJSON);
  const model::Script& row = s.db.rows.at(id);
  EXPECT_EQ(a.body, "{\"content\":\"x\",\"content_length\":1,\"created_at\":\"" +
                        model::FormatRFC3339(row.CreatedAt) +
                        "\",\"expired\":false,\"expires_at\":\"" +
                        model::FormatRFC3339(row.ExpiresAt) + "\",\"id\":\"" + id +
                        "\",\"runtime\":\"bash\"}");
  // Neither the plaintext token nor its stored digest may appear in the detail view.
  EXPECT_EQ(a.body.find(token), std::string::npos);
  EXPECT_EQ(a.body.find(row.AdminToken), std::string::npos);

  // The content is 9 bytes of UTF-8, and content_length reports 9, so the length is counted in
  // bytes.
  auto [id2, token2] = create(s, "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", "node");
  a = s.call("GET", "/api/scripts/" + id2);
  EXPECT_NE(a.body.find("\"content_length\":9,"), std::string::npos) << a.body;

  auto [id3, token3] = create(s, "<script>a&b</script>\n", "php");
  a = s.call("GET", "/api/scripts/" + id3);
  EXPECT_TRUE(
      a.body.starts_with(R"({"content":"\u003cscript\u003ea\u0026b\u003c/script\u003e\n",)"))
      << a.body;
}

TEST(GetScript, NotFoundExpiredAndStoreError) {
  Server s;
  auto [id, token] = create(s, "x");
  const std::string notFound = R"({"error":"script not found or expired"})";
  // An unknown id and an expired row get the same 404 body, so a caller cannot tell them apart.
  Answer a = s.call("GET", "/api/scripts/nope1234");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, notFound);
  EXPECT_EQ(a.header("Content-Type"), kJSON);

  // Expiry is inclusive: the script is gone once now equals ExpiresAt.
  s.now = s.db.rows.at(id).ExpiresAt;  // expired at exactly that instant
  a = s.call("GET", "/api/scripts/" + id);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, notFound);

  // A find error becomes a generic 500, not a 404.
  s.db.failFind = Error::New("database is locked");
  a = s.call("GET", "/api/scripts/" + id);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"internal error"})");
}

TEST(DeleteScript, TokenRequired) {
  Server s;
  auto [id, token] = create(s, "x");
  // Missing, empty and valueless token parameters are all refused as missing, and so is "Token",
  // because the name match is case-sensitive.
  for (const std::string& q : std::vector<std::string>{"", "?", "?token=", "?token", "?other=1",
                                                       "?Token=" + token, "?token=&x=1"}) {
    Answer a = s.call("DELETE", "/api/scripts/" + id + q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.body, R"({"error":"token query parameter is required"})") << q;
    EXPECT_EQ(a.header("Content-Type"), kJSON);
  }
  EXPECT_EQ(s.db.deletes, 0);
}

TEST(DeleteScript, WrongTokenRightTokenOnceThenGone) {
  Server s;
  auto [id, token] = create(s, "x");
  const std::string invalid = R"({"error":"script not found or invalid token"})";

  // A wrong token and an unknown id share one 404 message.
  Answer a = s.call("DELETE", "/api/scripts/" + id + "?token=wrong");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, invalid);
  a = s.call("DELETE", "/api/scripts/nope1234?token=" + token);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, invalid);
  // A refused delete leaves the script readable.
  EXPECT_EQ(s.call("GET", "/api/scripts/" + id).status, 200);

  a = s.call("DELETE", "/api/scripts/" + id + "?token=" + token);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  // The 204 answer carries no body and no headers at all.
  EXPECT_FALSE(a.header("Content-Type").has_value());
  EXPECT_TRUE(a.headers.empty());

  a = s.call("DELETE", "/api/scripts/" + id + "?token=" + token);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, invalid);
  EXPECT_EQ(s.call("GET", "/api/scripts/" + id).status, 404);
  // After deletion the script is also gone from /raw/.
  EXPECT_EQ(s.call("GET", "/raw/" + id).status, 404);
}

TEST(DeleteScript, ExpiredButUnsweptIsStillDeleted) {
  Server s;
  auto [id, token] = create(s, "x");
  // A minute past expiry GET already answers 404, yet the row is still stored, so DELETE with the
  // right token still removes it and answers 204.
  s.now = model::Time{s.db.rows.at(id).ExpiresAt.ns + 60 * model::kSecond};
  EXPECT_EQ(s.call("GET", "/api/scripts/" + id).status, 404);
  Answer a = s.call("DELETE", "/api/scripts/" + id + "?token=" + token);
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(s.db.rows.empty());
}

// A source whose token comes out as "-_-_..." (bytes FB FF BF), after the identifier bytes.
class HyphenSource : public idgen::RandomSource {
 public:
  // Reads of one byte get successive counter values reduced modulo 62; any longer read is filled
  // with the three-byte pattern, repeated.
  Error read(std::span<unsigned char> buf) override {
    if (buf.size() == 1) {
      buf[0] = static_cast<unsigned char>(n_++ % 62);
      return {};
    }
    static constexpr unsigned char kPattern[] = {0xFB, 0xFF, 0xBF};
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = kPattern[i % 3];
    return {};
  }

 private:
  // Counter for the one-byte reads, advanced once per read.
  unsigned n_ = 0;
};

TEST(DeleteScript, TokenIsDecodedAndFirstValueWins) {
  HyphenSource src;
  Server s(&src);
  auto [id, token] = create(s, "x");
  // A 64-character token that alternates - and _.
  ASSERT_EQ(token, repeat("-_", 32));

  std::string encoded;
  // Percent-encodes only the hyphens as %2D, so a match shows the handler decodes the query value
  // before comparing.
  for (char c : token) encoded += c == '-' ? std::string("%2D") : std::string(1, c);
  // With two token parameters only the first is compared, so the right token in second place still
  // gets a 404.
  Answer a = s.call("DELETE", "/api/scripts/" + id + "?token=wrong&token=" + encoded);
  EXPECT_EQ(a.status, 404) << "the second value must not be used";
  a = s.call("DELETE", "/api/scripts/" + id + "?x=1&token=" + encoded + "&token=wrong");
  EXPECT_EQ(a.status, 204) << a.body;
}

TEST(DeleteScript, StoreErrorIsInternalAndKeepsTheRow) {
  Server s;
  auto [id, token] = create(s, "x");
  // A failed delete is reported as 500 and the row stays in the store.
  s.db.failDelete = Error::New("disk I/O error");
  Answer a = s.call("DELETE", "/api/scripts/" + id + "?token=" + token);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"internal error"})");
  EXPECT_EQ(s.db.rows.size(), 1u);
}

}  // namespace
}  // namespace runbolt::handler
