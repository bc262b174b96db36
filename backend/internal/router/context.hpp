#pragma once
// The per-request context that every handler of a chain receives.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace runbolt::router {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;           // the request target exactly as received
  std::string path;             // the percent-decoded path, not cleaned
  std::string raw_query;        // the text after '?', undecoded
  bool has_query = false;       // the target carried a '?'
  std::string host;             // the Host header as received ("" when absent)
  std::vector<Header> headers;  // as received, in order
  std::string body;
  std::string peer;       // the connection's remote address: "host:port", IPv6 host in brackets
  unsigned version = 11;  // 10 or 11
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string owned;      // storage for a body built for this request
  std::string_view body;  // what is sent: a view of `owned` or of data that outlives the request
  bool written = false;   // the header has gone out (status is final)
};

class Context;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

class Context {
 public:
  explicit Context(Request req) : req_(std::move(req)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Request side.
  const Request& request() const { return req_; }
  const std::string& method() const { return req_.method; }
  const std::string& path() const { return req_.path; }
  const std::string& host() const { return req_.host; }
  const std::string& body() const { return req_.body; }
  // First value of a request header; names match without regard to case.
  std::optional<std::string_view> findHeader(std::string_view name) const;
  std::string_view header(std::string_view name) const { return findHeader(name).value_or(""); }
  // A path parameter of the matched route ("" when absent).
  const std::string& param(std::string_view name) const;
  // The first value of a query key after decoding ("" when absent). Parsed on first use.
  const std::string& query(std::string_view key);

  // Response side.
  void setHeader(std::string_view name, std::string_view value);  // "" removes the header
  std::optional<std::string_view> responseHeader(std::string_view name) const;
  void status(int code);  // replaces the status until the header has gone out
  int status() const { return res_.status; }
  bool written() const { return res_.written; }
  // A JSON answer; Content-Type "application/json; charset=utf-8" unless one was set.
  void json(int code, const json::Object& obj);
  // A text answer; Content-Type "text/plain; charset=utf-8" unless one was set.
  void text(int code, std::string_view body);
  // A body owned by the context; headers are the caller's.
  void write(int code, std::string body);
  // A body held in storage that outlives the request (the embedded files); no copy is made.
  void writeStatic(int code, std::string_view body);
  // Sends the header now, with no body.
  void writeHeaderNow();

  // Chain control.
  void next();
  void abort() { index_ = kAborted; }
  void abortWithJSON(int code, const json::Object& obj) {
    abort();
    json(code, obj);
  }
  bool aborted() const { return index_ >= kAborted; }
  // Errors recorded on the request (a broken connection caught by Recovery).
  void addError(std::string e) { errors_.push_back(std::move(e)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // Used by the router and the server.
  Response& response() { return res_; }
  const Response& response() const { return res_; }
  void setParams(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }
  void run(const HandlersChain& chain);

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(1) << 62;
  void commit(int code);

  Request req_;
  Response res_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<std::multimap<std::string, std::string>> query_;
  std::vector<std::string> errors_;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = 0;
};

}  // namespace runbolt::router
