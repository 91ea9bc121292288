#pragma once

#include <memory>
#include <string>

#include "net/http/Handler.h"

namespace velmo::zbserver {
class Manager;
}

namespace velmo::gateway {

// The operator's routes, mounted below the API prefix + "/admin/" (with that
// part of the path removed) when an admin token is configured.

// Passes a request on only when its first Authorization value is exactly
// "Bearer " + token (compared in constant time); otherwise 401 with a fixed
// JSON body.
net::HandlerPtr requireAdmin(std::string token, net::HandlerPtr next);

// The admin route table on the exact path: "/statuses" and "/events" (any
// method), "/start", "/restart" and "/stop" (POST, ?uid=), and the index for
// every other path. Without a manager (a fixed upstream) the list says
// "managed": false, the events are none and the actions answer 409. Each
// action is logged (route, uid, client) before it runs. Starts are awaited without holding a thread; stops run
// on a thread of their own.
net::HandlerPtr adminMux(std::shared_ptr<zbserver::Manager> manager);

}  // namespace velmo::gateway
