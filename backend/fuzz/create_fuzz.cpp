// Fuzzes the create request: the JSON body decoder on its own, then POST /api/scripts through the
// real handler and service over an in-memory store. The input is the request body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/runtime.hpp"
#include "handler/script.hpp"
#include "idgen/idgen.hpp"
#include "json/json.hpp"
#include "model/time.hpp"
#include "router/context.hpp"
#include "service/script.hpp"
#include "store/store.hpp"

namespace runbolt::fuzz {
namespace {

// A fixed now, so that expires_at in every answer can be predicted exactly.
constexpr model::Time kNow{1'717'000'000'250'000'000};

// Rows by identifier, nothing else: each input starts from an empty store.
class MemoryDB : public store::DB {
 public:
  Error insertScript(const model::Script& s, std::source_location) override {
    // A repeated id fails with the text SQLite gives for the same clash.
    if (rows.contains(s.ID)) return Error::New("UNIQUE constraint failed: scripts.id");
    rows[s.ID] = s;
    return {};
  }
  Result<model::Script> findLive(std::string_view id, model::Time now,
                                 std::source_location) override {
    auto it = rows.find(std::string(id));
    // A row is live only while its expiry is strictly after now.
    if (it == rows.end() || !(it->second.ExpiresAt > now)) return store::ErrRecordNotFound;
    return it->second;
  }
  Result<std::int64_t> deleteOwned(std::string_view, std::string_view,
                                   std::source_location) override {
    // Neither delete is reached by the create path; both report nothing removed.
    return std::int64_t{0};
  }
  Result<std::int64_t> deleteExpired(model::Time, std::source_location) override {
    return std::int64_t{0};
  }
  std::map<std::string, model::Script> rows;
};

// A repeatable byte stream (splitmix64), so that a saved crash input replays the same way.
class CounterSource : public idgen::RandomSource {
 public:
  // Each output byte takes one step of the state, so the same sequence of reads after reset gives
  // the same bytes.
  Error read(std::span<unsigned char> buf) override {
    for (auto& b : buf) {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      b = static_cast<unsigned char>(z ^ (z >> 31));
    }
    return {};
  }
  void reset() { state_ = 0; }

 private:
  std::uint64_t state_ = 0;
};

struct Create {
  std::string content, runtime, expiresIn;
};

// Decodes the same three fields the create request carries.
Error decodeCreate(std::string_view body, Create& out) {
  const json::StringField fields[] = {
      {"content", &out.content}, {"runtime", &out.runtime}, {"expires_in", &out.expiresIn}};
  return json::DecodeStringFields(body, "createRequest", fields);
}

// The error texts that mean the body is not well-formed JSON, as opposed to a bad field value.
bool isSyntaxError(const Error& err) {
  return err && (err.text() == "EOF" || err.text() == "unexpected EOF" ||
                 err.text().starts_with("invalid character "));
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte: "é" (0xC3 0xA9) counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool onlyOf(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

// The decoder on its own: what it accepts re-encodes and decodes to the same fields; cutting the
// input short never turns an accepted value into a syntax error other than a premature end; a
// decoded object ignores whatever follows it.
void checkDecoder(std::string_view body) {
  Create got;
  const Error err = decodeCreate(body, got);
  if (err) {
    FUZZ_CHECK(!err.text().empty());
    // A syntax error must leave every field unassigned, which the content field stands in for.
    FUZZ_CHECK(got.content.empty() || !isSyntaxError(err));  // syntax errors assign nothing
  }
  if (!isSyntaxError(err)) {
    // Strings come out as valid UTF-8, so the writer passes them through and they read back.
    const std::string again = json::Encode(
        {{"content", got.content}, {"expires_in", got.expiresIn}, {"runtime", got.runtime}});
    Create round;
    FUZZ_CHECK(!decodeCreate(again, round));
    FUZZ_CHECK(round.content == got.content);
    FUZZ_CHECK(round.runtime == got.runtime);
    FUZZ_CHECK(round.expiresIn == got.expiresIn);

    // A cut point that varies with the input: for "{}" it is (2*7919 + 123) % 2 = 1, so "{" is
    // decoded.
    const std::size_t cut = body.empty() ? 0 : (body.size() * 7919u + body[0]) % body.size();
    Create partial;
    const Error perr = decodeCreate(body.substr(0, cut), partial);
    FUZZ_CHECK(!perr || perr.text() == "EOF" || perr.text() == "unexpected EOF" ||
               !perr.text().starts_with("invalid character "));

    const std::size_t lead = body.find_first_not_of(" \t\r\n");
    if (lead != std::string_view::npos && body[lead] == '{') {
      std::string longer(body);
      // Text after the first object, including a duplicate content key, must change neither the
      // result nor the error.
      longer += ",\"content\":{\"x\":[1,2]}}junk";
      Create more;
      const Error merr = decodeCreate(longer, more);
      FUZZ_CHECK(bool(merr) == bool(err));
      FUZZ_CHECK(!err || merr.text() == err.text());
      FUZZ_CHECK(more.content == got.content && more.runtime == got.runtime &&
                 more.expiresIn == got.expiresIn);
    }
  }
}

struct Fixture {
  MemoryDB db;
  CounterSource random;
  // The service gets the fixed clock and the repeatable random source, so ids and tokens depend
  // only on the input.
  service::ScriptService svc{db, [] { return kNow; }, &random};
  router::Handler create = handler::CreateScript(svc);
};

void checkHandler(Fixture& f, std::string_view body) {
  static constexpr std::string_view kHosts[] = {"localhost:8080", "runbolt.example.com",
                                                "127.0.0.1:3000", "[::1]:8080"};
  // The host varies with body size so that each scheme rule is exercised: a 5-byte body uses
  // "runbolt.example.com".
  const std::string_view host = kHosts[body.size() % std::size(kHosts)];
  // Cleared per input, so each run starts empty and a saved input replays the same ids.
  f.db.rows.clear();
  f.random.reset();

  router::Request req;
  req.method = "POST";
  req.target = req.path = "/api/scripts";
  req.host = std::string(host);
  req.headers.push_back({"Host", req.host});
  req.body = std::string(body);
  req.peer = "127.0.0.1:40000";
  router::Context ctx(std::move(req));
  try {
    f.create(ctx);
  } catch (...) {
    // An exception escaping the handler counts as a crash.
    FUZZ_CHECK(!"the create handler threw");
  }

  const router::Response& res = ctx.response();
  FUZZ_CHECK(res.written);
  FUZZ_CHECK(ctx.responseHeader("Content-Type") == "application/json; charset=utf-8");
  Create sent;
  const Error decodeErr = decodeCreate(body, sent);

  // Any refusal must be a 400 with a JSON error and nothing stored; when the decoder itself
  // failed, the answer carries its text.
  if (res.status != 201) {
    FUZZ_CHECK(res.status == 400);
    FUZZ_CHECK(f.db.rows.empty());
    std::string error;
    const json::StringField fields[] = {{"error", &error}};
    FUZZ_CHECK(!json::DecodeStringFields(res.body, "answer", fields));
    FUZZ_CHECK(!error.empty());
    if (decodeErr) FUZZ_CHECK(error == decodeErr.text());
    return;
  }

  // A created script means the body decoded.
  FUZZ_CHECK(!decodeErr);
  std::string token, command, expiresAt, id, runtime, url;
  const json::StringField fields[] = {{"admin_token", &token},    {"command", &command},
                                      {"expires_at", &expiresAt}, {"id", &id},
                                      {"runtime", &runtime},      {"url", &url}};
  FUZZ_CHECK(!json::DecodeStringFields(res.body, "answer", fields));
  FUZZ_CHECK(config::IsValidRuntime(runtime));
  FUZZ_CHECK(runtime == sent.runtime);
  FUZZ_CHECK(id.size() == 8 && onlyOf(id, idgen::kIDAlphabet));
  FUZZ_CHECK(token.size() == 64 &&
             onlyOf(token, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
  // Only localhost and 127.x hosts get http; "[::1]:8080" is expected to get https.
  const std::string scheme =
      host.starts_with("localhost") || host.starts_with("127.") ? "http" : "https";
  FUZZ_CHECK(url == scheme + "://" + std::string(host) + "/raw/" + id);
  FUZZ_CHECK(command == "curl " + url + " | " + runtime);

  // The four accepted lifetimes; anything else must not have produced a 201.
  std::int64_t lifetime = 0;
  if (sent.expiresIn == "1h") lifetime = 3600;
  if (sent.expiresIn == "24h") lifetime = 24 * 3600;
  if (sent.expiresIn == "7d") lifetime = 7 * 24 * 3600;
  if (sent.expiresIn == "30d") lifetime = 30 * 24 * 3600;
  FUZZ_CHECK(lifetime != 0);
  // For "1h" the expiry is kNow plus 3600 seconds, formatted as RFC 3339.
  FUZZ_CHECK(expiresAt == model::FormatRFC3339(model::Time{kNow.ns + lifetime * model::kSecond}));

  FUZZ_CHECK(f.db.rows.size() == 1 && f.db.rows.contains(id));
  const model::Script& row = f.db.rows.at(id);
  FUZZ_CHECK(row.Content == sent.content);
  // Stored content is never empty and holds at most 16384 code points, not bytes.
  FUZZ_CHECK(!row.Content.empty() && codePoints(row.Content) <= 16384);
  FUZZ_CHECK(row.Runtime == runtime);
  // The row keeps the digest of the token, never the token handed back.
  FUZZ_CHECK(row.AdminToken == service::TokenDigest(token));
  FUZZ_CHECK(row.CreatedAt == kNow);
}

}  // namespace
}  // namespace runbolt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runbolt::fuzz;
  // Allocated once and never freed, so handler and service setup are paid only once per run.
  static Fixture* fixture = new Fixture();  // lives for the whole run
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkDecoder(body);
  checkHandler(*fixture, body);
  return 0;
}
