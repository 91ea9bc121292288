#pragma once

#include <memory>
#include <string>

namespace velmo::zbserver {
class Manager;
}

namespace velmo::gateway {

class WebhookSender;

// Reports every start, stop and failed start of a backend to the webhook at
// url: installs all three lifecycle hooks of the manager, and returns the
// sender. An empty url installs nothing, leaves the hooks as they are and
// returns null.
std::shared_ptr<WebhookSender> wireWebhook(zbserver::Manager& mgr, const std::string& url, const std::string& secret);

// The same with a given sender (tests). The hooks keep the sender alive for
// as long as the manager can call them; each only builds its event and
// queues it.
void wireWebhook(zbserver::Manager& mgr, std::shared_ptr<WebhookSender> sender);

}  // namespace velmo::gateway
