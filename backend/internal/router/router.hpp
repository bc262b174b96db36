#pragma once
// Method and path routing with a global chain, route groups and a no-route hook.
#include <map>
#include <string>
#include <vector>

#include "router/context.hpp"

namespace runbolt::router {

class Router;

class Group {
 public:
  void handle(const std::string& method, const std::string& pattern, HandlersChain handlers);

 private:
  friend class Router;
  Group(Router* r, std::string prefix, HandlersChain mw)
      : router_(r), prefix_(std::move(prefix)), middleware_(std::move(mw)) {}
  Router* router_;
  std::string prefix_;
  HandlersChain middleware_;
};

class Router {
 public:
  // Adds handlers to the global chain (run before every route and the no-route handler).
  void use(Handler h) {
    global_.push_back(std::move(h));
    rebuildNoRouteChain();
  }
  Group group(std::string prefix, HandlersChain middleware) {
    return Group(this, std::move(prefix), std::move(middleware));
  }
  // Registers a route; the chain is the global chain then `handlers`.
  void handle(const std::string& method, const std::string& pattern, HandlersChain handlers);
  void noRoute(Handler h) {
    no_route_ = std::move(h);
    rebuildNoRouteChain();
  }

  // Runs one request: route match, trailing-slash redirect or the no-route path. When it
  // returns, ctx.response() holds the complete answer.
  void serve(Context& ctx) const;

 private:
  friend class Group;
  struct Route {
    std::vector<std::string> segments;  // "" never occurs; ":name" is a parameter
    HandlersChain chain;
  };
  static std::vector<std::string> split(const std::string& pattern);
  bool match(const Route& r, const std::string& path,
             std::vector<std::pair<std::string, std::string>>* params) const;
  void redirectTrailingSlash(Context& ctx) const;
  void rebuildNoRouteChain();

  HandlersChain global_;
  std::map<std::string, std::vector<Route>> routes_;  // by method, in registration order
  Handler no_route_;
  HandlersChain no_route_chain_;  // the global chain, then the no-route handler
};

}  // namespace runbolt::router
