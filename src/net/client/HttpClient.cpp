/*
 * Runs one blocking HTTP exchange per call on a libcurl easy handle that is created and freed
 * within that call. Do sets the options, then curl_easy_perform calls onHeader and onBody on the
 * same thread, and they fill the local Response through a Sink. When the body is not wanted,
 * onBody stops the transfer and Do takes the resulting write error as success.
 */
#include "net/client/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace velmo::net {
namespace {

struct Sink {
  HttpClient::Response* resp;
  bool readBody;
  bool headerDone = false;
};

// libcurl passes one header line at a time, with no terminating null. Returning anything but size
// * n would abort the transfer, so skipped lines also report their full length.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): start over.
    s->resp->header.clear();
    return size * n;
  }
  if (line.empty()) {
    s->headerDone = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  try {
    s->resp->header.insert(name, value);
  } catch (const std::exception&) {
    // A field name Beast refuses; the rest of the answer is still usable.
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (!s->readBody) return 0;  // aborts the transfer: the body is not wanted
  // Appends, because libcurl may deliver one body in several pieces.
  s->resp->body.append(data, size * n);
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpClient::HttpClient() {
  // Clients constructed at the same time on several threads still run the global setup just once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpClient::Response> HttpClient::Do(const Request& req) const {
  std::string context = req.method + " " + req.url;
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return Error::New(context + ": cannot create a client handle");
  CURL* c = h.get();

  Response resp;
  Sink sink{&resp, req.readBody};
  // Starts empty so that the error path can tell whether libcurl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded process
  if (!req.proxyFromEnvironment) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (req.timeout > std::chrono::nanoseconds::zero()) {
    // Rounds up: 300 microseconds become 1 ms, where truncation would give 0, which libcurl takes
    // as no limit.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
    // req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    // The returned head is the old pointer once the list has an entry, so ownership is released
    // first; reset alone would free the list just extended. On failure the old list is kept.
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& f : req.header) {
    std::string name(f.name_string());
    std::string value(f.value());
    // "Name;" is how an empty value is sent; "Name:" would remove the field.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.header.count("Expect")) add("Expect:");  // send the body at once, no 100-continue round
  if (!req.header.count("Accept")) add("Accept:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A write error counts as success only when onBody caused it on purpose, after a complete
  // header; timeouts and refused connections still fail.
  bool abandonedBody = rc == CURLE_WRITE_ERROR && !req.readBody && sink.headerDone;
  if (rc != CURLE_OK && !abandonedBody) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error::New(context + ": " + why);
  }
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace velmo::net
