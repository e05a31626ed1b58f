// Tells a test whether it runs under the thread sanitizer, whose shadow memory counts as the
// process's own: resident size then grows by several bytes for each byte the program touches.
#pragma once

namespace kestrum::test {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

}  // namespace kestrum::test
