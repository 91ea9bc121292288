#include "net/client/CurlMultiSender.h"

#include <curl/curl.h>

#include <string_view>
#include <system_error>

namespace velmo::net {
namespace {

// Longest single wait of the thread; libcurl shortens it to its own next
// timer, and Send and the destructor wake it at once.
constexpr int kMaxWaitMs = 1000;

constexpr long kMaxRedirects = 10;

bool redirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void callDone(const CurlMultiSender::Done& done, const CurlMultiSender::Outcome& o) {
  if (!done) return;
  try {
    done(o);
  } catch (...) {
    // A caller's failure must not end the sender's thread.
  }
}

CurlMultiSender::Outcome buildFailure(std::string why) {
  return {CurlMultiSender::Outcome::Stage::kBuild, 0, Error::New(std::move(why))};
}

}  // namespace

struct CurlMultiSender::Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header) curl_slist_free_all(header);
  }

  CURL* easy = nullptr;
  curl_slist* header = nullptr;
  Request req;  // the body is sent from here
  Done done;
  char errbuf[CURL_ERROR_SIZE] = {};
  int status = 0;          // of the answer whose header is being read
  bool location = false;   // that answer carries a Location field
  bool answered = false;   // the final answer's header is complete

  // Header lines of every answer, interim and redirect answers included. The
  // transfer is cut off at the end of the final answer's header: its body is
  // not wanted.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->status = 0;
      t->location = false;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          t->status = t->status * 10 + (line[i] - '0');
        }
      }
      return len;
    }
    if (line.empty()) {
      const bool interim = t->status < 200;
      const bool followed = t->location && redirectStatus(t->status);
      if (interim || followed) return len;
      t->answered = true;
      return 0;  // ends the transfer
    }
    if (startsWithNoCase(line, "location:")) t->location = true;
    return len;
  }

  // Only reached for a body that came without a header end seen above.
  static size_t onBody(char*, size_t, size_t, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->status >= 200) t->answered = true;
    return 0;
  }
};

CurlMultiSender::CurlMultiSender(std::chrono::milliseconds limit) : limit_(limit) {
  initCurlOnce();
  multi_ = curl_multi_init();
  if (!multi_) {
    startErr_ = Error::New("cannot create a transfer set");
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    startErr_ = Error::New(std::string("cannot start the sender's thread: ") + e.what());
  }
}

CurlMultiSender::~CurlMultiSender() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  abandonAll();
  if (multi_) curl_multi_cleanup(multi_);
}

void CurlMultiSender::Send(Request req, Done done) {
  if (startErr_) {
    callDone(done, {Outcome::Stage::kTransfer, 0, startErr_});
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back({std::move(req), std::move(done)});
  }
  // Safe from any thread, also while the sender's thread waits in curl_multi_poll.
  curl_multi_wakeup(multi_);
}

void CurlMultiSender::run() {
  for (;;) {
    std::deque<Queued> batch;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      batch.swap(queue_);
    }
    for (Queued& q : batch) start(std::move(q));

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) finish(m->easy_handle, static_cast<int>(m->data.result));
    }
    curl_multi_poll(multi_, nullptr, 0, kMaxWaitMs, nullptr);
  }
  abandonAll();
}

void CurlMultiSender::start(Queued q) {
  // The URL is checked on its own first, so that a URL libcurl cannot take
  // is told apart from a transfer that failed.
  CURLU* u = curl_url();
  if (!u) return callDone(q.done, buildFailure("out of memory"));
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, q.req.url.c_str(), 0);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return callDone(q.done, buildFailure(curl_url_strerror(uc)));

  auto t = std::make_unique<Transfer>();
  t->req = std::move(q.req);
  t->done = std::move(q.done);
  t->easy = curl_easy_init();
  if (!t->easy) return callDone(t->done, buildFailure("cannot create a transfer handle"));
  for (const auto& [name, value] : t->req.header) {
    // "Name;" is how an empty value is sent; "Name:" would remove the field.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* l = curl_slist_append(t->header, line.c_str());
    if (!l) return callDone(t->done, buildFailure("out of memory"));
    t->header = l;
  }
  // The body goes out at once, without a 100-continue round.
  if (curl_slist* l = curl_slist_append(t->header, "Expect:")) t->header = l;

  CURL* c = t->easy;
  curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(c, CURLOPT_URL, t->req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  // A proxy's answer to CONNECT is not the receiver's answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t->req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (t->req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t->req.method.c_str());
  }
  if (t->req.method == "POST" || !t->req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->req.body.data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());

  if (CURLMcode mc = curl_multi_add_handle(multi_, c); mc != CURLM_OK) {
    return callDone(t->done, buildFailure(curl_multi_strerror(mc)));
  }
  transfers_.emplace(c, std::move(t));
}

void CurlMultiSender::finish(void* easy, int result) {
  auto it = transfers_.find(easy);
  if (it == transfers_.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);

  auto rc = static_cast<CURLcode>(result);
  Outcome o;
  if (rc == CURLE_OK || t->answered) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    o.stage = Outcome::Stage::kAnswered;
    o.status = t->answered ? t->status : static_cast<int>(status);
  } else {
    o.stage = Outcome::Stage::kTransfer;
    o.err = Error::New(t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(rc)));
  }
  Done done = std::move(t->done);
  t.reset();  // the handle is gone before the caller hears of it
  callDone(done, o);
}

void CurlMultiSender::abandonAll() {
  for (auto& [easy, t] : transfers_) curl_multi_remove_handle(multi_, t->easy);
  transfers_.clear();
  std::lock_guard lock(mu_);
  queue_.clear();
}

}  // namespace velmo::net
