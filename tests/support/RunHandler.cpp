/*
 * Hands the coroutine from Serve to RunTask, which blocks until it finishes.
 */
#include "support/RunHandler.h"

namespace velmo::net {

void RunHandler(Handler& h, ResponseWriter& w, Request& r) { RunTask(h.Serve(w, r)); }

}  // namespace velmo::net
