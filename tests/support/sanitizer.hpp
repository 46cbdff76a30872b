// ZARN_TEST_ASAN is defined where the test is built with AddressSanitizer (g++ says so
// with __SANITIZE_ADDRESS__, clang through __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_TEST_ASAN 1
#endif
#endif
