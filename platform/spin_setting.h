// The application's say on spinning before blocking: KESTRUM_SPIN=0 in the environment turns off
// every such spin, the engine threads' and the platform waits', for an application that would
// rather pay a wake-up per packet than keep processors busy. Read once per process.
#pragma once

#include <cstdlib>
#include <cstring>

namespace kestrum {

constexpr char kSpinSetting[] = "KESTRUM_SPIN";

// Whether a value of the setting (null when unset) lets threads spin.
inline bool SpinningAllowedBy(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

inline bool SpinningAllowed() { return SpinningAllowedBy(std::getenv(kSpinSetting)); }

}  // namespace kestrum
