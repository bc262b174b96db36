// Fuzzes query and path decoding: Unescape, ParseQuery (also through Context::query), EscapePath
// and CleanPath. The whole input is the text under test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "router/context.hpp"
#include "router/query.hpp"

namespace runbolt::fuzz {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

// Every byte as %XX: a form any correct decoder must read back exactly.
std::string escapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void checkUnescape(std::string_view in) {
  const auto plain = router::Unescape(in, false);
  const auto form = router::Unescape(in, true);
  FUZZ_CHECK(plain.has_value() == form.has_value());  // '+' never makes an escape malformed

  std::size_t escapes = 0;
  bool wellFormed = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') continue;
    if (i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2])) {
      ++escapes;
      i += 2;
    } else {
      wellFormed = false;
    }
  }
  FUZZ_CHECK(plain.has_value() == wellFormed);
  if (!plain) return;
  FUZZ_CHECK(plain->size() == in.size() - 2 * escapes);
  FUZZ_CHECK(form->size() == plain->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    FUZZ_CHECK((*form)[i] == (*plain)[i] || ((*plain)[i] == '+' && (*form)[i] == ' '));
  }
  if (escapes == 0) FUZZ_CHECK(*plain == in);
}

void checkEscapePath(std::string_view in) {
  const std::string esc = router::EscapePath(in);
  for (std::size_t i = 0; i < esc.size(); ++i) {
    const char c = esc[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < esc.size() && isHex(esc[i + 1]) && isHex(esc[i + 2]));
      i += 2;
      continue;
    }
    // Nothing that a browser or a header could read differently: no controls, spaces, quotes,
    // back slashes, '?' or '#'.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    FUZZ_CHECK(plain);
  }
  FUZZ_CHECK(router::Unescape(esc, false) == std::string(in));
  std::string spaced(in);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  FUZZ_CHECK(router::Unescape(esc, true) == spaced);
}

void checkCleanPath(std::string_view in) {
  const std::string clean = router::CleanPath(in);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(router::CleanPath(clean) == clean);
  const bool rooted = !in.empty() && in.front() == '/';
  FUZZ_CHECK(rooted == (clean.front() == '/'));
  if (clean == "." || clean == "/") return;
  FUZZ_CHECK(clean.back() != '/');
  // No empty or "." segment; ".." only as a leading run of an unrooted path.
  bool leading = !rooted;
  for (std::string_view seg : segments(rooted ? std::string_view(clean).substr(1) : clean)) {
    FUZZ_CHECK(!seg.empty() && seg != ".");
    if (seg == "..") {
      FUZZ_CHECK(leading);
    } else {
      leading = false;
    }
  }
  // Cleaning keeps the segments that are not "." or "..", in order.
  std::string kept = "/";
  for (std::string_view seg : segments(in)) {
    if (!seg.empty() && seg != "." && seg != "..") kept.append(seg).push_back('/');
  }
  std::size_t at = 0;
  for (std::string_view seg : segments(rooted ? std::string_view(clean).substr(1) : clean)) {
    if (seg == "..") continue;
    const std::string want = "/" + std::string(seg) + "/";
    at = kept.find(want, at);
    FUZZ_CHECK(at != std::string::npos);
    at += want.size() - 1;
  }
}

void checkQuery(std::string_view in) {
  const auto pairs = router::ParseQuery(in);
  std::size_t pieces = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) pieces += i == in.size() || in[i] == '&';
  FUZZ_CHECK(pairs.size() <= pieces);

  // Written back with every byte escaped, the pairs parse to themselves.
  std::string again;
  for (const auto& [k, v] : pairs) {
    if (!again.empty()) again.push_back('&');
    again += escapeAll(k) + "=" + escapeAll(v);
  }
  FUZZ_CHECK(router::ParseQuery(again) == pairs);

  // A context answers with the first value of a key.
  router::Request req;
  req.raw_query = std::string(in);
  req.has_query = true;
  router::Context ctx(std::move(req));
  for (auto it = pairs.begin(); it != pairs.end(); it = pairs.upper_bound(it->first)) {
    FUZZ_CHECK(ctx.query(it->first) == it->second);
  }
  if (!pairs.contains("token")) FUZZ_CHECK(ctx.query("token").empty());
}

}  // namespace
}  // namespace runbolt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runbolt::fuzz;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkUnescape(in);
  checkEscapePath(in);
  checkCleanPath(in);
  checkQuery(in);
  return 0;
}
