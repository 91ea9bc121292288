/*
 * Defines the shared Unauthenticated error once, for all its users.
 */
#include "identity/Errors.h"

namespace velmo::identity {

const Error ErrUnauthorized = Error::New(ErrorKind::Unauthenticated, "unauthorized");

}  // namespace velmo::identity
