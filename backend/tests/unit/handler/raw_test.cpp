/*
 * Tests GetRawScript through the harness's /raw/:id route: the Content-Type and download filename
 * for each runtime, byte-exact bodies, and plain-text 404 and 500 answers. Rows are written
 * straight into the fake store and live for an hour from kT0.
 */
#include "handler/raw.hpp"

#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace runbolt::handler {
namespace {

using testing::Answer;
using testing::Server;

void insertRow(Server& s, std::string id, std::string content, std::string runtime) {
  model::Script row;
  row.ID = std::move(id);
  row.Content = std::move(content);
  row.Runtime = std::move(runtime);
  row.AdminToken = service::TokenDigest("t");
  row.CreatedAt = Server::kT0;
  row.ExpiresAt = model::Time{Server::kT0.ns + 3600 * model::kSecond};
  s.db.rows[row.ID] = row;
}

// A runtime missing from the catalogue, or empty, falls back to text/plain with the filename
// script.sh.
TEST(GetRawScript, HeadersPerRuntime) {
  struct Case {
    std::string runtime, type, file;
  };
  const Case cases[] = {
      {"bash", "text/x-shellscript", "script.sh"},
      {"zsh", "text/x-shellscript", "script.zsh"},
      {"sh", "text/x-shellscript", "script.sh"},
      {"fish", "text/x-shellscript", "script.fish"},
      {"python3", "text/x-python", "script.py"},
      {"node", "text/javascript", "script.js"},
      {"ruby", "text/x-ruby", "script.rb"},
      {"php", "text/x-php", "script.php"},
      {"perl", "text/plain", "script.sh"},  // a row from a build with another catalogue
      {"", "text/plain", "script.sh"},
  };
  for (const Case& c : cases) {
    Server s;
    insertRow(s, "Ab3dE6gH", "x", c.runtime);
    Answer a = s.call("GET", "/raw/Ab3dE6gH");
    EXPECT_EQ(a.status, 200) << c.runtime;
    EXPECT_EQ(a.body, "x");
    EXPECT_EQ(a.header("Content-Type"), c.type + "; charset=utf-8") << c.runtime;
    EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"" + c.file + "\"")
        << c.runtime;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    // Exactly three headers: Content-Type, Content-Disposition and X-Content-Type-Options.
    EXPECT_EQ(a.headers.size(), 3u);
  }
}

TEST(GetRawScript, ContentByteForByte) {
  // These bodies hold printf-style sequences, CRLF, no final line feed, a string built with an
  // explicit length of 9 bytes that includes high bytes and markup characters, and 49152 bytes of
  // one value. Each must come back unchanged.
  for (std::string content :
       {std::string("echo %s %d %% %v\r\necho done"), std::string("no final line feed"),
        std::string("#!/bin/sh\n\n"), std::string("\xe4\xb8\xad\t<&>\"\\", 9),
        std::string(16384 * 3, '\x7f')}) {
    Server s;
    insertRow(s, "id", content, "sh");
    Answer a = s.call("GET", "/raw/id");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, content);
  }
}

TEST(GetRawScript, NotFoundExpiredAndStoreErrorInPlainText) {
  Server s;
  insertRow(s, "live", "x", "bash");
  const std::string plain = "text/plain; charset=utf-8";

  Answer a = s.call("GET", "/raw/nope");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "script not found or expired\n");
  EXPECT_EQ(a.header("Content-Type"), plain);
  EXPECT_FALSE(a.header("Content-Disposition").has_value());

  // At now == ExpiresAt the row already counts as expired.
  s.now = s.db.rows.at("live").ExpiresAt;
  a = s.call("GET", "/raw/live");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "script not found or expired\n");

  s.now = Server::kT0;
  // Any other store error becomes a generic 500 whose body does not include the error's text.
  s.db.failFind = Error::New("database is locked");
  a = s.call("GET", "/raw/live");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "internal error\n");
  EXPECT_EQ(a.header("Content-Type"), plain);
}

}  // namespace
}  // namespace runbolt::handler
