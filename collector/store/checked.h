// Invariants that a structure states once, beside its one owner, checked
// where the build is made to find faults (under the sanitizers) and left
// out of the others, whose speed is measured.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VEXTAL_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXTAL_CHECKED 1
#endif
#endif

#ifdef VEXTAL_CHECKED
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

// Ends the process, saying which invariant broke: what follows would be
// built on it.
inline void Check(bool holds, const char* invariant) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", invariant);
    std::abort();
}
