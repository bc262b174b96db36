/*
 * Implements the per-request context: header and parameter lookups, lazy query parsing, response
 * header edits, body writes and the cursor over the handler chain. Every status write goes through
 * commit, which fixes the status at the first write; after that, status() and later codes leave it
 * unchanged. run points the cursor at a chain and next walks it. A handler that calls next runs
 * the rest of the chain itself, and abort moves the cursor past any chain.
 */
#include "router/context.hpp"

#include "ascii/ascii.hpp"
#include "router/query.hpp"

namespace runbolt::router {
namespace {

// Absent values are returned by reference to this static, so the reference outlives any call.
const std::string kEmpty;

}  // namespace

std::optional<std::string_view> Context::findHeader(std::string_view name) const {
  for (const auto& h : req_.headers) {
    if (ascii::IEquals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

const std::string& Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return kEmpty;
}

const std::string& Context::query(std::string_view key) {
  // The query is parsed only on the first call and cached in query_. Later calls reuse it.
  if (!query_) query_ = ParseQuery(req_.raw_query);
  auto it = query_->find(std::string(key));
  return it == query_->end() ? kEmpty : it->second;
}

// Only the first header whose name matches (ignoring case) is replaced or removed. Setting an
// empty value on an absent header adds nothing.
void Context::setHeader(std::string_view name, std::string_view value) {
  auto& hs = res_.headers;
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    if (ascii::IEquals(it->name, name)) {
      if (value.empty()) {
        hs.erase(it);
      } else {
        it->value = std::string(value);
      }
      return;
    }
  }
  if (!value.empty()) hs.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> Context::responseHeader(std::string_view name) const {
  for (const auto& h : res_.headers) {
    if (ascii::IEquals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void Context::status(int code) {
  if (!res_.written) res_.status = code;
}

void Context::commit(int code) {
  if (!res_.written) {
    res_.status = code;
    res_.written = true;
  }
}

void Context::json(int code, const json::Object& obj) {
  if (!responseHeader("Content-Type")) setHeader("Content-Type", "application/json; charset=utf-8");
  write(code, json::Encode(obj));
}

void Context::text(int code, std::string_view body) {
  if (!responseHeader("Content-Type")) setHeader("Content-Type", "text/plain; charset=utf-8");
  write(code, std::string(body));
}

// A second write appends to the first: after writeStatic("ab"), write("cd") copies "ab" into owned
// and yields "abcd". body is pointed at owned again each time, since owned may have moved.
void Context::write(int code, std::string body) {
  commit(code);
  if (res_.body.empty()) {
    res_.owned = std::move(body);  // the usual case: the first write takes the body as it is
  } else {
    if (res_.owned.empty()) res_.owned.assign(res_.body);  // after writeStatic
    res_.owned.append(body);
  }
  res_.body = res_.owned;
}

void Context::writeStatic(int code, std::string_view body) {
  commit(code);
  // The first body is only viewed, not copied. Any later body falls back to write, which copies.
  if (res_.body.empty()) {
    res_.body = body;
  } else {
    write(code, std::string(body));
  }
}

void Context::writeHeaderNow() { commit(res_.status); }

void Context::next() {
  // Each pass advances the shared index_. When a handler calls next itself, the rest of the chain
  // runs inside that call and leaves index_ at the end, so the outer loop stops without running
  // anything twice. After abort, index_ is at 2^62 or more, so the loop ends and aborted() holds.
  ++index_;
  while (chain_ != nullptr && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

void Context::run(const HandlersChain& chain) {
  chain_ = &chain;
  // Starts at the largest size_t so that the first increment in next wraps to 0.
  index_ = static_cast<std::size_t>(-1);
  next();
}

}  // namespace runbolt::router
