#pragma once

#include "base/Error.h"

namespace velmo::identity {

// The request carries no usable identity. Resolvers return this very value.
extern const Error ErrUnauthorized;

}  // namespace velmo::identity
