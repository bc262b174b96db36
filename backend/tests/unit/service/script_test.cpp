/*
 * Tests the script service over the in-memory FakeDB with a controllable clock and random source.
 * Fixture wires these three into a ScriptService; tests move time by assigning f.now and inject
 * failures through FakeDB's fields. Cases cover lifetime parsing, the order of clock reads,
 * runtime checks, URL and command text, token hashing, expiry at exact boundaries, deletes, sweeps
 * and the sweeper's log lines. A store error is expected to reach the caller unchanged.
 */
#include "service/script.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "fake_db.hpp"
#include "log/log.hpp"
#include "support/logcapture.hpp"

namespace runbolt::service {
namespace {

using testing::FakeDB;

constexpr model::Time kT0{1'717'000'000'123'456'789};

// Serves scripted bytes, then a counter (so successive identifiers differ); counts what it
// hands out.
class CountingSource : public idgen::RandomSource {
 public:
  // After the scripted bytes run out, byte n of the stream is n mod 62. With no script, the first
  // read of 8 gives 0 to 7 and the next read starts at 8, so identifiers drawn in turn differ.
  explicit CountingSource(std::vector<unsigned char> script = {}) : script_(std::move(script)) {}
  Error read(std::span<unsigned char> buf) override {
    // A set failure returns before any byte is written or counted.
    if (fail) return fail;
    for (unsigned char& b : buf) {
      b = static_cast<unsigned char>(pos_ < script_.size() ? script_[pos_] : pos_ % 62);
      ++pos_;
    }
    bytes += buf.size();
    return {};
  }
  std::size_t bytes = 0;
  Error fail;

 private:
  std::vector<unsigned char> script_;
  std::size_t pos_ = 0;
};

// svc is declared last so that db, now and random exist before the service is built from them. The
// clock lambda reads now on each call, so later assignments to now take effect at once.
struct Fixture {
  FakeDB db;
  model::Time now = kT0;
  CountingSource random;
  ScriptService svc{db, [this] { return now; }, &random};
  explicit Fixture(std::vector<unsigned char> script = {}) : random(std::move(script)) {}
};

using LogCapture = testsupport::ProcessLogCapture;

bool isLowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(TokenDigest, Sha256LowerHex) {
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TokenDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Create, LifetimeTable) {
  struct Case {
    std::string expiresIn;
    std::int64_t seconds;
  };
  // Only exact lowercase 1h, 24h, 7d and 30d are recognized, giving 3600, 86400, 604800 and
  // 2592000 seconds; any other text, even with different case or a leading space, falls back to
  // one day.
  const Case cases[] = {{"1h", 3600},   {"24h", 86400}, {"7d", 604800}, {"30d", 2592000},
                        {"1H", 86400},  {"48h", 86400}, {"1d", 86400},  {"", 86400},
                        {" 1h", 86400}, {"30D", 86400}};
  for (const Case& c : cases) {
    Fixture f;
    Result<CreateResult> r = f.svc.Create({"echo hi", "bash", c.expiresIn}, "http", "h");
    ASSERT_FALSE(r.err) << c.expiresIn << ": " << r.err.text();
    EXPECT_EQ(r.value.Script.ExpiresAt.ns - kT0.ns, c.seconds * model::kSecond) << c.expiresIn;
    EXPECT_EQ(r.value.Script.CreatedAt, kT0);
  }
}

TEST(Create, ExpiryFromFirstClockReadingCreatedFromSecond) {
  FakeDB db;
  std::vector<model::Time> readings{kT0, model::Time{kT0.ns + 7}};
  std::size_t i = 0;
  // at throws if the clock is read more than twice.
  ScriptService svc(db, [&] { return readings.at(i++); });
  Result<CreateResult> r = svc.Create({"x", "sh", "1h"}, "http", "h");
  ASSERT_FALSE(r.err);
  // The expiry comes from the first reading, kT0 plus 3600 s, while CreatedAt is the second
  // reading, kT0 plus 7 ns.
  EXPECT_EQ(r.value.Script.ExpiresAt.ns, kT0.ns + 3600 * model::kSecond);
  EXPECT_EQ(r.value.Script.CreatedAt.ns, kT0.ns + 7);
}

TEST(Create, InvalidRuntimeDrawsNothingAndTouchesNoTable) {
  for (const char* runtime : {"Bash", "python", "", " sh", "perl"}) {
    for (const char* expiresIn : {"1h", "2h", ""}) {
      Fixture f;
      Result<CreateResult> r = f.svc.Create({"x", runtime, expiresIn}, "https", "example.com");
      EXPECT_EQ(r.err, ErrInvalidRuntime) << runtime;
      // The runtime is rejected before any random byte is drawn or any store call made, whatever
      // the lifetime text.
      EXPECT_EQ(f.random.bytes, 0u);
      EXPECT_EQ(f.db.calls(), 0);
    }
  }
  // Identity, not text.
  EXPECT_FALSE(ErrInvalidRuntime == Error::New("invalid runtime"));
  EXPECT_EQ(ErrInvalidRuntime.text(), "invalid runtime");
  EXPECT_EQ(ErrNotFound.text(), "script not found or expired");
}

TEST(Create, RawURLAndCommandForm) {
  // Identifier bytes for "Ab3dE6gH", then 48 token bytes.
  Fixture f({26, 1, 55, 3, 30, 58, 6, 33});
  Result<CreateResult> r = f.svc.Create({"echo hi", "bash", "1h"}, "http", "localhost:8080");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.Script.ID, "Ab3dE6gH");
  EXPECT_EQ(r.value.RawURL, "http://localhost:8080/raw/Ab3dE6gH");
  EXPECT_EQ(r.value.Command, "curl http://localhost:8080/raw/Ab3dE6gH | bash");
  EXPECT_EQ(r.value.AdminToken.size(), 64u);
  // 8 bytes go to the identifier and 48 to the admin token, which comes back as 64 characters.
  EXPECT_EQ(f.random.bytes, 8u + 48u);

  Fixture g;
  r = g.svc.Create({"x", "python3", "7d"}, "https", "[::1]:8443");
  ASSERT_FALSE(r.err);
  // The host is used as given, including a bracketed IPv6 address with a port.
  EXPECT_EQ(r.value.RawURL, "https://[::1]:8443/raw/" + r.value.Script.ID);
  EXPECT_EQ(r.value.Command, "curl " + r.value.RawURL + " | python3");
}

TEST(Create, RoundTripStoresDigestAndContentUnchanged) {
  FakeDB db;
  ScriptService svc(db);  // system clock and random source
  const std::string content = "#!/bin/sh\r\necho \"%s %d %%\" <&>\n\xe4\xb8\xad";
  Result<CreateResult> r = svc.Create({content, "zsh", "30d"}, "https", "run.example");
  ASSERT_FALSE(r.err) << r.err.text();
  const model::Script& s = r.value.Script;
  EXPECT_EQ(s.ID.size(), 8u);
  EXPECT_EQ(r.value.AdminToken.size(), 64u);
  EXPECT_TRUE(isLowerHex64(s.AdminToken));
  // The store keeps only the token's digest; the plain token is returned once to the caller and is
  // never stored.
  EXPECT_NE(s.AdminToken, r.value.AdminToken);
  EXPECT_EQ(s.AdminToken, TokenDigest(r.value.AdminToken));

  Result<model::Script> got = svc.GetByID(s.ID);
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value, s);
  EXPECT_EQ(got.value.Content, content);
  EXPECT_EQ(got.value.Runtime, "zsh");
  // The statements are attributed to the service, not to the store's interface.
  EXPECT_TRUE(db.lastFile.ends_with("service/script.cpp")) << db.lastFile;
}

TEST(Create, FailuresStoreNothingAndPassTheErrorUp) {
  {
    Fixture f;
    f.random.fail = Error::New("entropy unavailable");
    Result<CreateResult> r = f.svc.Create({"x", "bash", "1h"}, "http", "h");
    // The random-source error comes back as is, and no store call is made.
    EXPECT_EQ(r.err, f.random.fail);
    EXPECT_EQ(f.db.calls(), 0);
  }
  {
    Fixture f;
    f.db.failInsert = Error::New("disk I/O error");
    Result<CreateResult> r = f.svc.Create({"x", "bash", "1h"}, "http", "h");
    EXPECT_EQ(r.err, f.db.failInsert);
    // A failed insert returns no token, so the caller never holds one for a row that does not
    // exist.
    EXPECT_TRUE(r.value.AdminToken.empty());
    EXPECT_TRUE(f.db.rows.empty());
  }
  {
    // The same identifier twice: the insert fails and no other identifier is tried.
    FakeDB db;
    // Enough identical bytes for two creates, so both draw the same identifier.
    CountingSource zeros(std::vector<unsigned char>(2 * (8 + 48), 0));
    ScriptService svc(
        db, [] { return kT0; }, &zeros);
    ASSERT_FALSE(svc.Create({"x", "bash", "1h"}, "http", "h").err);
    Result<CreateResult> r = svc.Create({"y", "bash", "1h"}, "http", "h");
    EXPECT_TRUE(r.err);
    // Two inserts exactly: the clash is reported, and no new identifier is drawn for a retry.
    EXPECT_EQ(db.inserts, 2);
    EXPECT_EQ(db.rows.at("aaaaaaaa").Content, "x");
  }
}

TEST(GetByID, LiveStrictlyBeforeExpiry) {
  Fixture f;
  Result<CreateResult> r = f.svc.Create({"x", "bash", "1h"}, "http", "h");
  ASSERT_FALSE(r.err);
  const std::string id = r.value.Script.ID;
  const model::Time exp = r.value.Script.ExpiresAt;

  // One nanosecond before expiry the script is live, and the store receives the service's clock
  // reading unchanged.
  f.now = model::Time{exp.ns - 1};
  EXPECT_FALSE(f.svc.GetByID(id).err);
  EXPECT_EQ(f.db.lastNow, f.now);
  f.now = exp;
  // At exactly ExpiresAt the script counts as expired.
  EXPECT_EQ(f.svc.GetByID(id).err, ErrNotFound);
  f.now = kT0;
  EXPECT_EQ(f.svc.GetByID("nope1234").err, ErrNotFound);
  EXPECT_EQ(f.svc.GetByID("").err, ErrNotFound);
  // Identifiers are case-sensitive.
  std::string other = id;
  // Swaps the first character between 'a' and 'A' so the ID differs only in case.
  other[0] = other[0] == 'a' ? 'A' : 'a';
  EXPECT_EQ(f.svc.GetByID(other).err, ErrNotFound);

  f.db.failFind = Error::New("database is locked");
  EXPECT_EQ(f.svc.GetByID(id).err, f.db.failFind);
}

TEST(Delete, WrongTokenThenRightTokenOnceThenNotFound) {
  Fixture f;
  Result<CreateResult> r = f.svc.Create({"x", "bash", "1h"}, "http", "h");
  ASSERT_FALSE(r.err);
  const std::string id = r.value.Script.ID;
  const std::string token = r.value.AdminToken;

  // The service turns a zero-row delete into ErrNotFound. A wrong token, the stored digest given
  // as a token (it is hashed again and misses) and an unknown ID all fail the same way.
  EXPECT_EQ(f.svc.Delete(id, token + "x"), ErrNotFound);
  EXPECT_EQ(f.svc.Delete(id, r.value.Script.AdminToken), ErrNotFound);  // the digest is no token
  EXPECT_EQ(f.svc.Delete("zzzzzzzz", token), ErrNotFound);
  EXPECT_FALSE(f.svc.GetByID(id).err);

  EXPECT_FALSE(f.svc.Delete(id, token));
  // The store is handed the digest of the token, never the token itself.
  EXPECT_EQ(f.db.lastDigest, TokenDigest(token));
  EXPECT_EQ(f.svc.Delete(id, token), ErrNotFound);
  EXPECT_EQ(f.svc.GetByID(id).err, ErrNotFound);
}

TEST(Delete, ExpiredButUnsweptStillDeletesAndStoreErrorsPassUp) {
  Fixture f;
  Result<CreateResult> r = f.svc.Create({"x", "bash", "1h"}, "http", "h");
  ASSERT_FALSE(r.err);
  // One second past expiry: reads miss, but the delete below still finds the row, since
  // deleteOwned does not check expiry.
  f.now = model::Time{r.value.Script.ExpiresAt.ns + model::kSecond};
  EXPECT_EQ(f.svc.GetByID(r.value.Script.ID).err, ErrNotFound);

  f.db.failDelete = Error::New("disk I/O error");
  EXPECT_EQ(f.svc.Delete(r.value.Script.ID, r.value.AdminToken), f.db.failDelete);
  // A failed delete keeps the row; after clearing the failure the same token deletes it.
  EXPECT_EQ(f.db.rows.size(), 1u);
  f.db.failDelete = Error();
  EXPECT_FALSE(f.svc.Delete(r.value.Script.ID, r.value.AdminToken));
  EXPECT_TRUE(f.db.rows.empty());
}

TEST(CleanupExpired, RemovesOnlyRowsAtOrPastExpiry) {
  Fixture f;
  Result<std::int64_t> n = f.svc.CleanupExpired();
  EXPECT_FALSE(n.err);
  EXPECT_EQ(n.value, 0);

  ASSERT_FALSE(f.svc.Create({"a", "sh", "1h"}, "http", "h").err);
  ASSERT_FALSE(f.svc.Create({"b", "sh", "1h"}, "http", "h").err);
  Result<CreateResult> day = f.svc.Create({"c", "sh", "24h"}, "http", "h");
  ASSERT_FALSE(day.err);

  // The sweep removes rows whose expiry equals the clock, so both one-hour scripts go and the
  // one-day script stays.
  f.now = model::Time{kT0.ns + 3600 * model::kSecond};  // exactly the 1h expiry
  n = f.svc.CleanupExpired();
  EXPECT_FALSE(n.err);
  EXPECT_EQ(n.value, 2);
  EXPECT_EQ(f.db.lastNow, f.now);
  EXPECT_EQ(f.db.rows.size(), 1u);
  EXPECT_FALSE(f.svc.GetByID(day.value.Script.ID).err);

  f.db.failSweep = Error::New("database is locked");
  EXPECT_EQ(f.svc.CleanupExpired().err, f.db.failSweep);
}

TEST(Sweeper, LogLines) {
  // The log prefix is a slash-separated date and a time to the second, followed by a space.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.svc.Create({"x", "sh", "1h"}, "http", "h").err);
  f.now = model::Time{kT0.ns + 2 * 3600 * model::kSecond};
  {
    LogCapture cap;
    sweepOnce(f.svc);
    std::string out = cap.text();
    EXPECT_TRUE(std::regex_search(out, stamp)) << out;
    // One line reports the removed count; the wording stays plural even for one script, as the
    // next block shows.
    EXPECT_TRUE(out.ends_with(" cleaned up 3 expired scripts\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  }
  {
    LogCapture cap;
    sweepOnce(f.svc);  // nothing left
    // A sweep that removes nothing logs nothing.
    EXPECT_EQ(cap.text(), "");
  }
  {
    ASSERT_FALSE(f.svc.Create({"x", "sh", "1h"}, "http", "h").err);
    f.now = model::Time{f.now.ns + 2 * 3600 * model::kSecond};
    LogCapture cap;
    sweepOnce(f.svc);
    EXPECT_TRUE(cap.text().ends_with(" cleaned up 1 expired scripts\n")) << cap.text();
  }
  {
    f.db.failSweep = Error::New("disk I/O error");
    LogCapture cap;
    sweepOnce(f.svc);
    std::string out = cap.text();
    EXPECT_TRUE(std::regex_search(out, stamp)) << out;
    // A failed sweep logs the store's error text on a single stamped line.
    EXPECT_TRUE(out.ends_with(" cleanup error: disk I/O error\n")) << out;
  }
}

TEST(Sweeper, LoopSleepsAnHourBeforeEachSweepAndSurvivesErrors) {
  struct Stop {};
  Fixture f;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<int> sweepsBeforeSleep;
  LogCapture cap;
  EXPECT_THROW(cleanupLoop(f.svc,
                           [&](std::chrono::seconds d) {
                             sleeps.push_back(d);
                             // Recording the sweep count at each sleep shows that the loop sleeps
                             // before it sweeps: 0, 1 and 2 sweeps have run by sleeps one, two and
                             // three.
                             sweepsBeforeSleep.push_back(f.db.sweeps);
                             // The first sweep fails, the ones after it succeed.
                             f.db.failSweep =
                                 sleeps.size() == 1 ? Error::New("database is locked") : Error();
                             // Throwing from the sleep function is the only way out of the loop;
                             // the third sleep ends it before a third sweep.
                             if (sleeps.size() == 3) throw Stop{};
                           }),
               Stop);
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, std::chrono::seconds(3600)));
  EXPECT_EQ(sweepsBeforeSleep, (std::vector<int>{0, 1, 2}));
  std::string out = cap.text();
  EXPECT_TRUE(out.ends_with(" cleanup error: database is locked\n")) << out;
  // Only the failed first sweep logs; the second finds nothing to remove and stays silent, which
  // also shows the loop carried on after the error.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(StoreRefusals, PassUpUnchangedAndTheSweeperLogsThem) {
  for (const Error& refusal : {store::ErrBusy, store::ErrFileReplaced}) {
    SCOPED_TRACE(refusal.text());
    Fixture f;
    Result<CreateResult> made = f.svc.Create({"x", "sh", "1h"}, "http", "h");
    ASSERT_FALSE(made.err);
    // Every statement fails with the same refusal, so each of the four operations must return it
    // unchanged and the sweeper must log its text.
    f.db.failInsert = f.db.failFind = f.db.failDelete = f.db.failSweep = refusal;
    EXPECT_EQ(f.svc.Create({"y", "sh", "1h"}, "http", "h").err, refusal);
    EXPECT_EQ(f.svc.GetByID(made.value.Script.ID).err, refusal);
    EXPECT_EQ(f.svc.Delete(made.value.Script.ID, made.value.AdminToken), refusal);
    EXPECT_EQ(f.svc.CleanupExpired().err, refusal);
    LogCapture cap;
    sweepOnce(f.svc);
    EXPECT_TRUE(cap.text().ends_with(" cleanup error: " + refusal.text() + "\n")) << cap.text();
  }
}

}  // namespace
}  // namespace runbolt::service
