#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Error.h"

namespace velmo::net {

// Sends HTTP requests without waiting for them. Every transfer runs on one
// thread of the sender's own, through one libcurl multi handle, side by side
// with the others and each under its own time limit: a receiver that never
// answers costs an open transfer until its limit, never a thread, and holds
// up no other transfer. Send only queues and wakes that thread.
//
// One attempt per request. Redirects are followed (at most 10), proxy settings
// come from the environment (http_proxy, https_proxy, no_proxy...) and
// certificates are checked. An answer's body is never read: a transfer ends
// once the final answer's header is in.
class CurlMultiSender {
 public:
  struct Request {
    std::string method = "POST";
    std::string url;  // absolute; must parse as a URL with a scheme
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;
  };

  // How a request ended.
  struct Outcome {
    enum class Stage {
      kBuild,     // no transfer was made (the URL does not parse, ...); err says why
      kTransfer,  // no answer: refused, timed out, TLS, too many redirects...; err says why
      kAnswered,  // an answer arrived, with any status
    };
    Stage stage = Stage::kAnswered;
    int status = 0;  // kAnswered: the final answer's status
    Error err;       // libcurl's description
  };

  // Called on the sender's thread when a request has ended; keep it short, it
  // holds up every other transfer while it runs.
  using Done = std::function<void(const Outcome&)>;

  // limit: the time a transfer may take, connect, redirects and answer header
  // included.
  explicit CurlMultiSender(std::chrono::milliseconds limit);
  // Stops the thread. Transfers in flight are abandoned and their Done is never called.
  ~CurlMultiSender();
  CurlMultiSender(const CurlMultiSender&) = delete;
  CurlMultiSender& operator=(const CurlMultiSender&) = delete;

  // Queues the request and returns at once; done (may be empty) is called once
  // it has ended, unless the sender is destroyed first.
  void Send(Request req, Done done);

 private:
  struct Queued {
    Request req;
    Done done;
  };
  struct Transfer;

  void run();
  void start(Queued q);
  void finish(void* easy, int result);
  void abandonAll();

  const std::chrono::milliseconds limit_;
  void* multi_ = nullptr;  // CURLM*; kept out of this header
  std::mutex mu_;
  std::deque<Queued> queue_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  Error startErr_;            // set once in the constructor when the thread did not start
  // Transfers in flight, by their easy handle; only the sender's thread touches it.
  std::map<void*, std::unique_ptr<Transfer>> transfers_;
  std::thread thread_;
};

}  // namespace velmo::net
