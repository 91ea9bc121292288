/*
 * Turns the manager's lifecycle callbacks into webhook events. The overload taking a url makes the
 * sender and passes it to the other, which installs the hooks.
 */
#include "gateway/Webhook.h"

#include <map>

#include "gateway/WebhookSender.h"
#include "zbserver/Manager.h"

namespace velmo::gateway {

std::shared_ptr<WebhookSender> wireWebhook(zbserver::Manager& mgr, const std::string& url, const std::string& secret) {
  if (url.empty()) return nullptr;
  auto sender = std::make_shared<WebhookSender>(url, secret);
  wireWebhook(mgr, sender);
  return sender;
}

void wireWebhook(zbserver::Manager& mgr, std::shared_ptr<WebhookSender> sender) {
  // Each lambda captures the shared pointer by value; a reference would dangle once this function
  // returns.
  auto onStart = [sender](const std::string& uid, const std::string& addr) {
    sender->Send({{"type", "proc.started"}, {"uid", uid}, {"addr", addr}});
  };
  auto onStop = [sender](const std::string& uid, const std::string& reason) {
    sender->Send({{"type", "proc.stopped"}, {"uid", uid}, {"reason", reason}});
  };
  auto onCrash = [sender](const std::string& uid) { sender->Send({{"type", "proc.crashed"}, {"uid", uid}}); };
  // All three go in with one call, in the order start, stop, crash.
  mgr.SetHooks(onStart, onStop, onCrash);
}

}  // namespace velmo::gateway
