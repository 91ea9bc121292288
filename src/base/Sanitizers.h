#pragma once

// VELMO_ASAN is defined in a build under the address sanitizer; g++ and clang
// announce it in different ways.
#if defined(__SANITIZE_ADDRESS__)
#define VELMO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMO_ASAN 1
#endif
#endif
