// JSON writer and request-body reader. Both are written by hand: no JSON library writes our output
// escaping rules by default, and none reports decoding failures with the error texts our API sends.
#include "json/json.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

#include "ascii/ascii.hpp"

namespace runbolt::json {

namespace {

constexpr const char* kHex = ascii::kLowerHexDigits;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence that starts at p (n bytes available), or 0 when the byte at p
// starts none: a stray continuation byte, an overlong form, an encoded surrogate, a code point
// above U+10FFFF or a truncated sequence. A caller that gets 0 treats that one byte as an error
// and goes on with the next.
inline std::size_t validRuneLen(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

void appendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ASCII bytes that a string carries unescaped.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 128; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other controls, '<', '>', '&'
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const std::size_t len = validRuneLen(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + start, i - start);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

Object ErrorBody(std::string text) { return Object{{"error", std::move(text)}}; }

std::string Encode(const Object& obj) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : obj) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, key);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value)) {
      AppendString(out, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, *i);
      out.append(buf, res.ptr);
    } else {
      out.append(std::get<bool>(value) ? "true" : "false");
    }
  }
  out.push_back('}');
  return out;
}

namespace {

// ---- Syntax check of the first value ----

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return ascii::IsHexDigit(static_cast<char>(c)); }

// The offending byte as error texts show it: in apostrophes, with controls and the few
// unprintable Latin-1 characters escaped; any other byte from 0x80 up is shown as the character
// of that number.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  switch (c) {
    case '\\':
      q += "\\\\";
      break;
    case '\a':
      q += "\\a";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\v':
      q += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q.push_back(kHex[c >> 4]);
        q.push_back(kHex[c & 0xF]);
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        q += "\\u00";
        q.push_back(kHex[c >> 4]);
        q.push_back(kHex[c & 0xF]);
      } else {
        appendRune(q, c);
      }
  }
  q += "'";
  return q;
}

// Nesting deeper than this is refused, so that no input can exhaust memory or time.
constexpr std::size_t kMaxDepth = 10000;

// A byte-at-a-time scanner of one JSON value. Each step either accepts the byte, reports that the
// value ended (before or with this byte), or fails with a syntax error naming the byte and what
// was expected at that point.
class Scanner {
 public:
  enum class Step { Continue, EndBefore, EndWith, Error };

  Step step(unsigned char c) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return Step::Continue;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginValue:
        return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return Step::Continue;
        if (c == '}') {
          stack_.back() = Parse::ObjectValue;
          return endValue(c);
        }
        [[fallthrough]];
      case State::BeginString:
        if (isSpace(c)) return Step::Continue;
        if (c == '"') return to(State::InString);
        return fail(c, "looking for beginning of object key string");
      case State::EndValue:
        return endValue(c);
      case State::InString:
        if (c == '"') return to(State::EndValue);
        if (c == '\\') return to(State::InStringEsc);
        if (c < 0x20) return fail(c, "in string literal");
        return Step::Continue;
      case State::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            return to(State::InString);
          case 'u':
            hexLeft_ = 4;
            return to(State::InStringEscU);
        }
        return fail(c, "in string escape code");
      case State::InStringEscU:
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = State::InString;
        return Step::Continue;
      case State::Neg:
        if (c == '0') return to(State::Zero);
        if (c >= '1' && c <= '9') return to(State::Int);
        return fail(c, "in numeric literal");
      case State::Int:
        if (isDigit(c)) return Step::Continue;
        [[fallthrough]];
      case State::Zero:
        if (c == '.') return to(State::Dot);
        if (c == 'e' || c == 'E') return to(State::Exp);
        return endValue(c);
      case State::Dot:
        if (isDigit(c)) return to(State::Frac);
        return fail(c, "after decimal point in numeric literal");
      case State::Frac:
        if (isDigit(c)) return Step::Continue;
        if (c == 'e' || c == 'E') return to(State::Exp);
        return endValue(c);
      case State::Exp:
        if (c == '+' || c == '-') return to(State::ExpSign);
        [[fallthrough]];
      case State::ExpSign:
        if (isDigit(c)) return to(State::ExpDigits);
        return fail(c, "in exponent of numeric literal");
      case State::ExpDigits:
        if (isDigit(c)) return Step::Continue;
        return endValue(c);
      case State::Literal:
        if (c != literal_[literalPos_]) {
          std::string ctx = "in literal ";
          ctx += literal_;
          ctx += " (expecting ";
          ctx += quoteChar(static_cast<unsigned char>(literal_[literalPos_]));
          ctx += ")";
          return fail(c, ctx);
        }
        if (literal_[++literalPos_] == '\0') state_ = State::EndValue;
        return Step::Continue;
      case State::Failed:
        return Step::Error;
    }
    return Step::Error;
  }

  // True while only white space has been seen.
  bool blank() const { return blank_; }
  void sawNonSpace() { blank_ = false; }
  bool inString() const { return state_ == State::InString; }
  const std::string& error() const { return error_; }

 private:
  enum class State {
    BeginValueOrEmpty,
    BeginValue,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    Zero,
    Int,
    Dot,
    Frac,
    Exp,
    ExpSign,
    ExpDigits,
    Literal,
    Failed,
  };
  enum class Parse : unsigned char { ObjectKey, ObjectValue, ArrayValue };

  Step to(State s) {
    state_ = s;
    return Step::Continue;
  }

  Step fail(unsigned char c, std::string_view context) {
    state_ = State::Failed;
    error_ = "invalid character ";
    error_ += quoteChar(c);
    error_ += ' ';
    error_ += context;
    return Step::Error;
  }

  Step push(unsigned char c, Parse p, State next) {
    stack_.push_back(p);
    if (stack_.size() > kMaxDepth) return fail(c, "exceeded max depth");
    return to(next);
  }

  Step beginValue(unsigned char c) {
    if (isSpace(c)) return Step::Continue;
    switch (c) {
      case '{':
        return push(c, Parse::ObjectKey, State::BeginStringOrEmpty);
      case '[':
        return push(c, Parse::ArrayValue, State::BeginValueOrEmpty);
      case '"':
        return to(State::InString);
      case '-':
        return to(State::Neg);
      case '0':
        return to(State::Zero);
      case 't':
        literal_ = "true";
        break;
      case 'f':
        literal_ = "false";
        break;
      case 'n':
        literal_ = "null";
        break;
      default:
        if (c >= '1' && c <= '9') return to(State::Int);
        return fail(c, "looking for beginning of value");
    }
    literalPos_ = 1;
    return to(State::Literal);
  }

  // The byte after a complete value (or the bracket closing an empty container).
  Step endValue(unsigned char c) {
    if (stack_.empty()) return Step::EndBefore;  // a complete top-level value
    state_ = State::EndValue;
    if (isSpace(c)) return Step::Continue;
    switch (stack_.back()) {
      case Parse::ObjectKey:
        if (c == ':') {
          stack_.back() = Parse::ObjectValue;
          return to(State::BeginValue);
        }
        return fail(c, "after object key");
      case Parse::ObjectValue:
        if (c == ',') {
          stack_.back() = Parse::ObjectKey;
          return to(State::BeginString);
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case Parse::ArrayValue:
        if (c == ',') return to(State::BeginValue);
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
    return Step::Error;
  }

  Step pop() {
    stack_.pop_back();
    state_ = State::EndValue;
    // A closing bracket at the top level ends the value at once.
    return stack_.empty() ? Step::EndWith : Step::Continue;
  }

  State state_ = State::BeginValue;
  std::vector<Parse> stack_;
  const char* literal_ = "";
  int literalPos_ = 0;
  int hexLeft_ = 0;
  bool blank_ = true;
  std::string error_;
};

// Length of the first JSON value of body (its leading white space included), or the error that
// stops it.
Result<std::size_t> scanFirstValue(std::string_view body) {
  Scanner sc;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (sc.inString()) {
      // Fast path over the plain bytes of a string.
      while (i < n && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\') ++i;
      if (i == n) break;
    }
    const unsigned char c = p[i];
    if (!isSpace(c)) sc.sawNonSpace();
    switch (sc.step(c)) {
      case Scanner::Step::Continue:
        break;
      case Scanner::Step::EndBefore:
        return i;
      case Scanner::Step::EndWith:
        return i + 1;
      case Scanner::Step::Error:
        return Error::New(sc.error());
    }
  }
  // End of input: a number or a finished value is complete; anything else was cut off.
  if (sc.step(' ') == Scanner::Step::EndBefore) return n;
  return Error::New(sc.blank() ? "EOF" : "unexpected EOF");
}

// ---- Decoding of a value already known to be well-formed ----

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void advance() { ++pos_; }

  // Decodes the string at the current position into out (replacing its contents).
  void readString(std::string& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t n = s_.size();
    std::size_t i = pos_ + 1;
    std::size_t start = i;
    for (;;) {
      const unsigned char c = p[i];
      if (c == '"') break;
      if (c < 0x80 && c != '\\') {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t len = validRuneLen(p + i, n - i);
        if (len != 0) {
          i += len;
          continue;
        }
        out.append(s_.data() + start, i - start);
        out.append(kReplacement);
        start = ++i;
        continue;
      }
      out.append(s_.data() + start, i - start);
      const unsigned char e = p[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t r = hex4(i);
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low one makes a pair; any other surrogate
            // stands for U+FFFD, and what follows it is decoded on its own.
            const std::uint32_t lo =
                i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u' && isHex4(i + 2) ? hex4(i + 2) : 0;
            if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          appendRune(out, r);
          break;
        }
        default:  // '"', '\\', '/'
          out.push_back(static_cast<char>(e));
      }
      start = i;
    }
    out.append(s_.data() + start, i - start);
    pos_ = i + 1;
  }

  // Skips the value at the current position, whatever its type.
  void skipValue() {
    const char c = peek();
    if (c == '"') {
      skipString();
      return;
    }
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      for (;;) {
        const char d = s_[pos_];
        if (d == '"') {
          skipString();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return;
        }
      }
    }
    // A number or a literal runs up to the next delimiter.
    while (pos_ < s_.size()) {
      const char d = s_[pos_];
      if (isSpace(static_cast<unsigned char>(d)) || d == ',' || d == '}' || d == ']') break;
      ++pos_;
    }
  }

 private:
  void skipString() {
    ++pos_;
    for (;;) {
      const char c = s_[pos_];
      if (c == '"') break;
      pos_ += c == '\\' ? 2 : 1;
    }
    ++pos_;
  }

  bool isHex4(std::size_t i) const {
    for (std::size_t k = 0; k < 4; ++k) {
      if (!isHex(static_cast<unsigned char>(s_[i + k]))) return false;
    }
    return true;
  }

  std::uint32_t hex4(std::size_t i) const {
    std::uint32_t r = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s_[i + k];
      const std::uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      r = r << 4 | d;
    }
    return r;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The name of a value's type in type errors, from its first byte.
const char* kindName(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Key folding for matching without regard to case: ASCII letters fold to upper case, and the two
// non-ASCII characters that fold to ASCII letters (U+017F long s, U+212A Kelvin sign) fold to S
// and K. Field keys are ASCII, so no other character can make a key match.
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (std::size_t i = 0; i < k.size(); ++i) {
    const char c = k[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('S');
      i += 1;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('K');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const StringField* findField(std::span<const StringField> fields, const std::string& key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  const std::string folded = foldKey(key);
  for (const auto& f : fields) {
    if (foldKey(f.key) == folded) return &f;
  }
  return nullptr;
}

}  // namespace

Error DecodeStringFields(std::string_view body, std::string_view record,
                         std::span<const StringField> fields) {
  const auto scanned = scanFirstValue(body);
  if (scanned.err) return scanned.err;

  Reader r(body.substr(0, scanned.value));
  r.skipSpace();
  const char first = r.peek();
  if (first == 'n') return Error();
  if (first != '{') {
    std::string text = "json: cannot unmarshal ";
    text += kindName(first);
    text += " into value of type ";
    text += record;
    return Error::New(std::move(text));
  }

  Error typeErr;  // the first type error; decoding goes on after it
  std::string key;
  r.advance();
  r.skipSpace();
  if (r.peek() == '}') return typeErr;
  for (;;) {
    r.skipSpace();
    r.readString(key);
    r.skipSpace();
    r.advance();  // ':'
    r.skipSpace();
    const StringField* field = findField(fields, key);
    const char c = r.peek();
    if (field != nullptr && c == '"') {
      r.readString(*field->target);
    } else {
      if (field != nullptr && c != 'n' && !typeErr) {
        std::string text = "json: cannot unmarshal ";
        text += kindName(c);
        text += " into field ";
        text += record;
        text += '.';
        text += field->key;
        text += " of type string";
        typeErr = Error::New(std::move(text));
      }
      r.skipValue();
    }
    r.skipSpace();
    if (r.peek() == '}') break;
    r.advance();  // ','
  }
  return typeErr;
}

}  // namespace runbolt::json
