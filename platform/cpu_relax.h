// One pause of a spinning thread: tells the processor the loop waits on another thread's
// write, which saves power and lets a sibling hyperthread run.
#pragma once

namespace kestrum {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kestrum
