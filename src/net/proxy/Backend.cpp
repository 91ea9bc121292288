/*
 * Holds what forwarding to one upstream needs and stamps it onto each outgoing request. New and
 * FromUrl lead to the private constructor, which prepares the endpoint, query and Authorization
 * value once. Rewrite only reads that state while it fills in a ProxyRequest, and Retire ends the
 * upstream's pooled connections and open exchanges.
 */
#include "net/proxy/Backend.h"

#include "net/client/Transport.h"
#include "net/proxy/Proxy.h"
#include "net/proxy/ProxyRequest.h"

namespace velmo::net {

Backend::Backend(std::string_view scheme, std::string_view address, std::string_view query, std::string_view token,
                 std::shared_ptr<Transport> transport, Clock& clock)
    : endpoint_(scheme, address),
      transport_(transport ? std::move(transport) : proxyTransport()),
      query_(query),
      clock_(clock),
      use_(clock) {
  // Stays empty for an empty token, which is how Rewrite knows to leave the Authorization field
  // alone.
  if (!token.empty()) authorization_.append("Bearer ").append(token);
}

std::shared_ptr<Backend> Backend::New(std::string_view scheme, std::string_view address, std::string_view query,
                                      std::string_view token, std::shared_ptr<Transport> transport, Clock& clock) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Backend>(new Backend(scheme, address, query, token, std::move(transport), clock));
}

std::shared_ptr<Backend> Backend::FromUrl(boost::urls::url_view target, std::string_view token,
                                          std::shared_ptr<Transport> transport) {
  return New(target.scheme(), target.encoded_host_and_port(), target.encoded_query(), token, std::move(transport));
}

void Backend::Rewrite(ProxyRequest& pr, std::string_view prefix) const {
  pr.endpoint = &endpoint_;
  pr.hostHeader.clear();  // the target's host:port is sent as Host

  if (!query_.empty()) {
    if (pr.rawQuery.empty()) {
      pr.rawQuery = query_;
    } else {
      // The upstream's query goes first: "k=1" here and "a=2" from the client give "k=1&a=2".
      std::string q;
      q.reserve(query_.size() + 1 + pr.rawQuery.size());
      q.append(query_).append(1, '&').append(pr.rawQuery);
      pr.rawQuery = std::move(q);
    }
  }

  std::string_view path = pr.in.path;
  // With prefix "/app", "/app/x" becomes "/x" and "/app" becomes empty, then "/". A path without
  // the prefix goes on whole.
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.empty()) {
    pr.path.assign(1, '/');
  } else if (path.front() != '/') {
    // Only reachable by a prefix that ends inside a path segment; the request
    // line still needs an absolute path.
    pr.path.assign(1, '/');
    pr.path.append(path);
  } else {
    pr.path.assign(path);
  }
  pr.rawPath.clear();  // standard escaping: an escaped "/" arrives as a plain one

  pr.SetXForwarded();
  if (!authorization_.empty()) pr.header.set(http::field::authorization, authorization_);
}

void Backend::Retire() {
  // The endpoint is retired first, so exchanges closed next already find it retired.
  transport_->Retire(endpoint_);
  exchanges_.CloseAll();
}

}  // namespace velmo::net
