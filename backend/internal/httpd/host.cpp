#include <arpa/inet.h>

#include <string>

#include "httpd/server.hpp"

namespace runbolt::httpd {
namespace {

bool validPort(std::string_view p) {
  if (p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;  // an empty port ("host:") is allowed, as browsers and curl send none
}

bool validName(std::string_view h) {
  // Host names: letters, digits, '-', '_' and '.' (dotted decimal IPv4 is covered by this set).
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string addr(host.substr(1, close - 1));
    in6_addr buf;
    if (addr.find('%') != std::string::npos || inet_pton(AF_INET6, addr.c_str(), &buf) != 1) {
      return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    return validName(host.substr(0, colon)) && validPort(host.substr(colon + 1));
  }
  return validName(host);
}

}  // namespace runbolt::httpd
