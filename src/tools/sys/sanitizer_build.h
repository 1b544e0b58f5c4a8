#pragma once

// VF_SANITIZER_BUILD is defined when this file is compiled under
// AddressSanitizer or ThreadSanitizer. GCC names its sanitizers by macros,
// clang by __has_feature; some headers define a __has_feature that knows no
// feature, so GCC's macros are asked first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VF_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VF_SANITIZER_BUILD 1
#endif
#endif
