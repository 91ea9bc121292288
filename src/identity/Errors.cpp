#include "identity/Errors.h"

namespace velmo::identity {

const Error ErrUnauthorized = Error::New("unauthorized");

}  // namespace velmo::identity
