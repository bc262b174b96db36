// Hand-written: the query rules (first value, skipped pairs, ';' refused) and path cleaning
// must match our redirect and parameter semantics exactly, which Boost.URL does not fix.
#include "router/query.hpp"

#include <vector>

#include "ascii/ascii.hpp"

namespace runbolt::router {
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the '%': "%41" decodes, but "%4" at the end is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = ascii::HexValue(s[i + 1]), lo = ascii::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits make one byte: "%41" gives 'A'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  while (!raw.empty()) {
    std::string_view pair;
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      pair = raw;
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // A pair holding ';' is dropped whole: "a=1;b=2" yields no pairs.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without '=' gets an empty value: "flag" gives ("flag", "").
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = Unescape(k, true);
    auto val = Unescape(v, true);
    // A bad escape in either the key or the value drops the whole pair.
    if (!key || !val) continue;
    out.emplace(std::move(*key), std::move(*val));  // multimap keeps insertion order per key
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  const char* hex = ascii::kUpperHexDigits;
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Every other byte becomes '%' followed by two uppercase hex digits: a space becomes "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." removes the previous segment. At the root of a rooted path it is dropped ("/../a"
      // gives "/a"); in a relative path it is kept ("../a" stays "../a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A rooted path with nothing left gives "/"; a relative one such as "a/.." gives ".".
  if (out.empty()) return ".";
  return out;
}

}  // namespace runbolt::router
