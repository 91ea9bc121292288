#include "net/proxy/Proxy.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <utility>

#include "net/proxy/ForwardingHandler.h"
#include "net/proxy/ProxyCache.h"

namespace velmo::net {
namespace {

ProxyCache& proxyCache() {
  static ProxyCache cache;
  return cache;
}

// What a cached proxy's rewrite is bound to, fixed at creation.
struct RewriteTarget {
  std::string scheme;
  std::string hostPort;
  std::string query;
  std::string prefix;
  std::string token;
};

void rewrite(const RewriteTarget& t, net::ProxyRequest& pr) {
  pr.scheme = t.scheme;
  pr.host = t.hostPort;
  pr.hostHeader.clear();  // the target's host:port is sent as Host

  if (t.query.empty() || pr.rawQuery.empty()) {
    pr.rawQuery.insert(0, t.query);
  } else {
    pr.rawQuery.insert(0, t.query + "&");
  }

  std::string_view path = pr.in.path;
  if (path.starts_with(t.prefix)) path.remove_prefix(t.prefix.size());
  if (path.empty()) {
    pr.path = "/";
  } else if (path.front() != '/') {
    // Only reachable by a prefix that ends inside a path segment; the request
    // line still needs an absolute path.
    pr.path = "/";
    pr.path.append(path);
  } else {
    pr.path.assign(path);
  }
  pr.rawPath.clear();  // standard escaping: an escaped "/" arrives as a plain one

  pr.SetXForwarded();
  if (!t.token.empty()) pr.header.set(net::http::field::authorization, "Bearer " + t.token);
}

std::shared_ptr<net::ReverseProxy> makeProxy(boost::urls::url_view target, std::string_view token,
                                             std::string_view prefix) {
  RewriteTarget t;
  t.scheme = std::string(target.scheme());
  t.hostPort = std::string(target.encoded_host_and_port());
  t.query = std::string(target.encoded_query());
  t.prefix = std::string(prefix);
  t.token = std::string(token);
  return std::make_shared<net::ReverseProxy>([t = std::move(t)](net::ProxyRequest& pr) { rewrite(t, pr); },
                                             proxyTransport());
}

}  // namespace

const std::shared_ptr<net::Transport>& proxyTransport() {
  static const std::shared_ptr<net::Transport> transport = std::make_shared<net::Transport>();
  return transport;
}

std::shared_ptr<net::ReverseProxy> proxyFor(boost::urls::url_view target, std::string_view token,
                                            std::string_view prefix) {
  // Built on every request: a per-thread buffer spares the allocation.
  thread_local std::string key;
  key.clear();
  key.append(target.buffer()).append("|").append(token);
  ProxyCache& cache = proxyCache();
  if (auto p = cache.Load(key)) return p;
  return cache.LoadOrStore(key, makeProxy(target, token, prefix));
}

void dropProxy(std::string_view target, std::string_view token) {
  std::string key;
  key.append(target).append("|").append(token);
  proxyCache().Remove(key);
  if (auto url = boost::urls::parse_absolute_uri(target)) {
    proxyTransport()->CloseIdleConnectionsTo(url->encoded_host_and_port());
  }
}

std::size_t proxyCacheSize() { return proxyCache().Size(); }

net::HandlerPtr NewProxy(std::string prefix, std::int64_t bodyLimit, ResolveTask resolve) {
  return std::make_shared<ForwardingHandler>(std::move(prefix), bodyLimit, nullptr, std::move(resolve));
}

net::HandlerPtr NewProxy(std::string prefix, std::int64_t bodyLimit, ResolveFunc resolve) {
  return std::make_shared<ForwardingHandler>(std::move(prefix), bodyLimit, std::move(resolve), nullptr);
}

}  // namespace velmo::net
