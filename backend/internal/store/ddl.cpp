#include "store/ddl.hpp"

#include <cctype>
#include <charconv>
#include <vector>

#include "ascii/ascii.hpp"

namespace runbolt::store::ddl {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Both comment openers are two characters, so a lone '-' or '/' at the end of s is not a comment.
bool isComment(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && ((s[i] == '-' && s[i + 1] == '-') || (s[i] == '/' && s[i + 1] == '*'));
}

// The index just past the quoted text or comment that starts at i, or i + 1 for any other
// character.
std::size_t skipUnit(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '\'' || c == '"' || c == '`') {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] != c) continue;
      // Example: in 'it''s' the pair '' is stepped over, and the unit ends just past the final
      // quote.
      if (j + 1 < s.size() && s[j + 1] == c) {
        ++j;  // a doubled quote stands for itself
        continue;
      }
      return j + 1;
    }
    // With no closing quote the unit runs to the end of s, which also ends every caller's loop.
    return s.size();
  }
  std::size_t end = std::string_view::npos;
  if (c == '[') {
    end = s.find(']', i + 1);
    if (end != std::string_view::npos) ++end;
  } else if (c == '-' && isComment(s, i)) {
    // A -- comment ends after its newline, and the newline is part of the unit.
    end = s.find('\n', i);
    if (end != std::string_view::npos) ++end;
  } else if (c == '/' && isComment(s, i)) {
    end = s.find("*/", i + 2);
    if (end != std::string_view::npos) end += 2;
  } else {
    return i + 1;
  }
  return end == std::string_view::npos ? s.size() : end;
}

bool isQuoteStart(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

std::string unquote(std::string_view q) {
  // q is a whole unit from skipUnit. Example: `a``b` gives a`b, and [x y] gives x y unchanged, as
  // brackets have no escape.
  if (q.size() >= 2 && q.front() == '[') return std::string(q.substr(1, q.size() - 2));
  const char c = q.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    out += q[i];
    if (q[i] == c) ++i;  // skip the second of a doubled quote
  }
  return out;
}

// Splits s at commas outside parentheses, quotes and comments.
std::vector<std::string_view> splitTopLevel(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    // Depth is counted before skipUnit, which returns i + 1 for a parenthesis, so only unquoted
    // parentheses change it.
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(s.substr(from, i - from));
      from = i + 1;
    }
    i = skipUnit(s, i);
  }
  // The last part is always pushed, so s with no top-level comma gives one part, and an empty s
  // gives one empty part.
  parts.push_back(s.substr(from));
  return parts;
}

// The upper-case bare words of s outside parentheses, quotes and comments.
std::vector<std::string> topLevelWords(std::string_view s) {
  std::vector<std::string> words;
  int depth = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) != 0 || s[j] == '_')) {
        ++j;
      }
      // Words inside parentheses, as in CHECK (x PRIMARY KEY), are read past but not recorded.
      // Quoted text never reaches this branch because skipUnit jumps over it.
      if (depth == 0) {
        std::string w = ascii::Lower(s.substr(i, j - i));
        for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        words.push_back(std::move(w));
      }
      i = j;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    i = skipUnit(s, i);
  }
  return words;
}

struct Leading {
  std::size_t begin = 0;  // where the first token starts
  std::size_t end = 0;    // just past it
  std::string name;       // unquoted
  bool quoted = false;
};

// The first token of a column definition or table constraint.
Leading firstToken(std::string_view e) {
  Leading t;
  std::size_t p = 0;
  while (p < e.size()) {
    // Leading whitespace and comments are skipped, and begin marks where the element's own text
    // starts, so RewriteTable can keep what precedes it.
    if (isSpace(e[p])) {
      ++p;
    } else if (isComment(e, p)) {
      p = skipUnit(e, p);
    } else {
      break;
    }
  }
  t.begin = p;
  // A quoted first token is the whole quoted unit with its name unquoted, so `Id`, "Id" and [Id]
  // all name Id.
  if (p < e.size() && isQuoteStart(e[p])) {
    t.end = skipUnit(e, p);
    t.name = unquote(e.substr(p, t.end - p));
    t.quoted = true;
    return t;
  }
  // A bare token stops at whitespace, '(' or a quote, so id(8) yields the name id.
  std::size_t j = p;
  while (j < e.size() && !isSpace(e[j]) && e[j] != '(' && !isQuoteStart(e[j])) ++j;
  t.end = j;
  t.name = std::string(e.substr(p, j - p));
  return t;
}

bool isTableConstraint(const Leading& t) {
  // A quoted token is always a column, so a column written `primary` is not taken for a PRIMARY
  // KEY constraint.
  if (t.quoted) return false;
  for (std::string_view kw : {"constraint", "primary", "unique", "check", "foreign"}) {
    if (ascii::IEquals(t.name, kw)) return true;
  }
  return false;
}

bool hasPrimaryKey(std::string_view rest) {
  auto words = topLevelWords(rest);
  // PRIMARY and KEY must be adjacent top-level words, so a quoted 'PRIMARY KEY' default or a CHECK
  // that contains those words does not count.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "PRIMARY" && words[i + 1] == "KEY") return true;
  }
  return false;
}

}  // namespace

DeclaredType ParseType(std::string_view declared) {
  DeclaredType t;
  const std::size_t open = declared.find('(');
  t.base = ascii::Lower(ascii::Trim(declared.substr(0, open)));
  if (open == std::string_view::npos) return t;
  std::string_view inner = ascii::Trim(declared.substr(open + 1));
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), n);
  // from_chars stops at the first non-digit, so decimal(10,2) gets length 10. Text with no leading
  // number, such as (max), leaves length unset.
  if (ec == std::errc() && ptr != inner.data()) t.length = n;
  return t;
}

Result<std::string> RewriteTable(std::string_view create_table, std::string_view new_name,
                                 std::string_view column, std::string_view definition) {
  const std::string_view s = create_table;
  std::size_t open = std::string_view::npos;
  // The first unquoted '(' opens the column list; one inside a quoted table name is skipped as
  // part of its unit.
  for (std::size_t i = 0; i < s.size(); i = skipUnit(s, i)) {
    if (s[i] == '(') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return Error::New("table definition has no column list");
  std::size_t close = std::string_view::npos;
  int depth = 0;
  // Counting depth from open finds the matching ')' past nested ones such as varchar(16) or a
  // CHECK expression.
  for (std::size_t i = open; i < s.size(); i = skipUnit(s, i)) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return Error::New("table definition is not closed");

  std::string body;
  bool replaced = false;
  bool first = true;
  for (std::string_view e : splitTopLevel(s.substr(open + 1, close - open - 1))) {
    if (!first) body += ',';
    first = false;
    Leading t = firstToken(e);
    // Only the first matching column is replaced. A table constraint is copied even when its
    // keyword equals column.
    if (replaced || isTableConstraint(t) || !ascii::IEquals(t.name, column)) {
      body += e;
      continue;
    }
    // Everything between the name token and the trailing whitespace is dropped: the old type,
    // constraints and comments. Example: "\n  `runtime` varchar(16) NOT NULL\n" with definition
    // "`runtime` text NOT NULL" becomes "\n  `runtime` text NOT NULL\n".
    std::size_t trail = e.size();
    while (trail > t.end && isSpace(e[trail - 1])) --trail;
    body += e.substr(0, t.begin);
    body += definition;
    // The inline key is appended again because definition carries none, and without it the rebuilt
    // table would have no primary key.
    if (hasPrimaryKey(e.substr(t.end))) body += " PRIMARY KEY";
    body += e.substr(trail);
    replaced = true;
  }
  if (!replaced) {
    return Error::New("column " + std::string(column) + " not found in table definition");
  }
  // The old name and anything else before the column list are replaced. Whatever follows the
  // closing parenthesis, such as WITHOUT ROWID, is kept.
  std::string out = "CREATE TABLE `" + std::string(new_name) + "` (";
  out += body;
  out += ')';
  out += s.substr(close + 1);
  return out;
}

}  // namespace runbolt::store::ddl
