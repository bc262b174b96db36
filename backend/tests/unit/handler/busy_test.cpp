// How the endpoints answer the store's refusals: a busy store is 503 with Retry-After (worth
// retrying), a replaced database file is an internal error like any other; errors are told
// apart by identity, never by their text.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "store/store.hpp"

namespace runbolt::handler {
namespace {

using testing::Answer;
using testing::Server;

// A valid create request, so the call gets as far as the store insert where the injected failure
// fires.
constexpr std::string_view kCreateBody = R"({"content":"x","runtime":"sh","expires_in":"1h"})";

// One row per endpoint. fail points at the FakeDB error member the endpoint's store call uses,
// call sends the request, and json picks the expected body format.
struct Endpoint {
  const char* name;
  // A pointer to member, so one loop can set a different failure field for each endpoint through
  // s.db.*e.fail.
  Error testing::FakeDB::*fail;
  Answer (*call)(Server& s, const std::string& id);
  bool json;
};

const Endpoint kEndpoints[] = {
    {"create", &testing::FakeDB::failInsert,
     [](Server& s, const std::string&) {
       return s.call("POST", "/api/scripts", std::string(kCreateBody));
     },
     true},
    {"detail", &testing::FakeDB::failFind,
     [](Server& s, const std::string& id) { return s.call("GET", "/api/scripts/" + id); }, true},
    {"delete", &testing::FakeDB::failDelete,
     [](Server& s, const std::string& id) {
       // Token "t" matches the digest that insertRow stores, so the delete reaches the store
       // instead of being refused as unauthorised.
       return s.call("DELETE", "/api/scripts/" + id + "?token=t");
     },
     true},
    {"raw", &testing::FakeDB::failFind,
     [](Server& s, const std::string& id) { return s.call("GET", "/raw/" + id); }, false},
};

// The row lives for an hour from kT0 and belongs to token "t", so every endpoint reaches its store
// call.
void insertRow(Server& s, const std::string& id) {
  model::Script row;
  row.ID = id;
  row.Content = "echo hi\n";
  row.Runtime = "sh";
  row.AdminToken = service::TokenDigest("t");
  row.CreatedAt = Server::kT0;
  row.ExpiresAt = model::Time{Server::kT0.ns + 3600 * model::kSecond};
  s.db.rows[id] = row;
}

TEST(StoreRefusals, BusyIsServiceUnavailableWithRetryAfter) {
  for (const Endpoint& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    Server s;
    insertRow(s, "busyrow1");
    s.db.*e.fail = store::ErrBusy;
    Answer a = e.call(s, "busyrow1");
    EXPECT_EQ(a.status, 503);
    // Retry-After is 5 seconds on every endpoint, raw included.
    EXPECT_EQ(a.header("Retry-After"), "5");
    if (e.json) {
      EXPECT_EQ(a.body, R"({"error":"service unavailable"})");
      EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(a.body, "service unavailable\n");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(a.header("Content-Disposition").has_value());
    }
    // Each Server has a fresh FakeDB, so the size must still be the single inserted row.
    EXPECT_EQ(s.db.rows.size(), 1u);  // a refused delete keeps the row
  }
}

TEST(StoreRefusals, OtherFailuresAreInternalErrorsWithoutRetryAfter) {
  // lookalike has ErrBusy's text but is a separate Error; getting a 500 for it shows busy is
  // detected by identity.
  const Error lookalike = Error::New(store::ErrBusy.text());  // same text, another error
  for (const Error& err : {store::ErrFileReplaced, lookalike}) {
    for (const Endpoint& e : kEndpoints) {
      SCOPED_TRACE(std::string(e.name) + ": " + err.text());
      Server s;
      insertRow(s, "failrow1");
      s.db.*e.fail = err;
      Answer a = e.call(s, "failrow1");
      EXPECT_EQ(a.status, 500);
      // The store's own error text never reaches the client.
      EXPECT_EQ(a.body, e.json ? R"({"error":"internal error"})" : "internal error\n");
      EXPECT_FALSE(a.header("Retry-After").has_value());
    }
  }
}

}  // namespace
}  // namespace runbolt::handler
