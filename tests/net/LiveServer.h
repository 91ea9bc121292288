#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/server/Server.h"

namespace velmo::net::testing {

// A Server on 127.0.0.1 with an ephemeral port, serving on a thread of its own
// until the test ends.
class LiveServer {
 public:
  explicit LiveServer(HandlerFn fn, ServerConfig cfg = {}) {
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(cfg, HandlerFunc(std::move(fn)));
    Error err = server_->Listen();
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~LiveServer() { (void)Stop(std::chrono::seconds(5)); }

  // Shuts the server down within limit and waits for Serve to return.
  Error Stop(std::chrono::nanoseconds limit) {
    // Serve's result is read only after its thread has ended.
    if (thread_.joinable()) {
      server_->Shutdown(limit);
      thread_.join();
    }
    return served_;
  }

  Server& server() { return *server_; }
  [[nodiscard]] std::string addr() const { return server_->LocalAddr(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error served_;
};

}  // namespace velmo::net::testing
