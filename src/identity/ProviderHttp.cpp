#include "identity/ProviderHttp.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/Strings.h"

namespace velmo::identity {
namespace {

// The process-wide libcurl share, with one lock per kind of shared data. It
// is never destroyed: a call may still run on some thread while the process
// exits.
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle = curl_share_init();
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  static CURLSH* Get() {
    static Share* const share = new Share();  // deliberately immortal
    return share->handle;
  }
};

// What the callbacks gather while libcurl runs the call.
struct Sink {
  ProviderHttp::Answer answer;
  // The head of the answer that libcurl ends with has arrived: a final status
  // rather than an interim 1xx or a redirect that is going to be followed.
  bool finalHead = false;
  bool location = false;  // the current head has a Location field
  int status = 0;         // of the current head
};

constexpr long kMaxConnections = 32;

bool followed(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head: the first, or one after an interim answer or a redirect.
    s->finalHead = false;
    s->location = false;
    s->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), s->status);
    }
  } else if (line.empty()) {
    s->finalHead = s->status >= 200 && !(followed(s->status) && s->location);
  } else if (line.size() > 9 && EqualFoldASCII(line.substr(0, 9), "location:")) {
    s->location = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string& body = s->answer.body;
  size_t len = size * n;
  size_t room = ProviderHttp::kMaxBody - body.size();
  if (len > room) {
    body.append(data, room);
    return room;  // short count: libcurl ends the transfer (CURLE_WRITE_ERROR)
  }
  body.append(data, len);
  return len;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<ProviderHttp::Answer> ProviderHttp::Do(const Call& call) {
  std::string context = call.method + " " + call.url;
  CURLSH* share = Share::Get();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!share || !h) return Error::New(context + ": cannot create a client handle");
  CURL* c = h.get();

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded process
  // The bound of the shared pool (libcurl applies the calling handle's value to
  // it). Its default of 5 would close connections as soon as a few logins run
  // side by side.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnections);
  // The trust store as the gateway's other HTTPS connections see it: SSL_CERT_FILE
  // and SSL_CERT_DIR, when set, replace libcurl's built-in bundle and directory.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  if (call.limit > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(call.limit).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
  } else if (call.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const std::string& line : call.headers) add(line);
  add("Expect:");  // the body goes at once, without waiting for a 100 Continue
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !sink.finalHead) {
    if (rc == CURLE_OPERATION_TIMEDOUT && call.limit > Duration::zero()) {
      // libcurl's own text counts milliseconds and bytes; the browser is better
      // told plainly that the identity server did not answer in time.
      return Error::New(fmt::format("{}: 身份服务器无应答({})", context, FormatDuration(call.limit)));
    }
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error::New(context + ": " + why);
  }
  // Past the head, an error only ends the body: CURLE_WRITE_ERROR from the cap
  // in onBody, a connection closed early, the limit reached while reading.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  sink.answer.status = static_cast<int>(status);
  return std::move(sink.answer);
}

}  // namespace velmo::identity
