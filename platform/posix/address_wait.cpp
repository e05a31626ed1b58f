// Waits on an address over futexes. An address hashes to one of a fixed set of wait words, as
// Windows keeps waiters in a table by address: a wake bumps its word and wakes the word's
// sleepers, each of which returns to check its own value (waits on other addresses of the word
// see a wake without a change, which the contract allows). A wake with nobody asleep on the
// word makes no system call.
#include <errno.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/posix/internal.h"

namespace {

struct alignas(64) WaitWord {
  std::atomic<uint32_t> wakes{0};
  std::atomic<uint32_t> sleepers{0};
};

constexpr size_t kWaitWords = 256;
WaitWord g_words[kWaitWords];

WaitWord& WordOf(const volatile void* address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  return g_words[((a >> 3) ^ (a >> 11)) % kWaitWords];
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

void Wake(LPVOID address, int count) {
  if (address == nullptr) return;
  WaitWord& word = WordOf(address);
  word.wakes.fetch_add(1, std::memory_order_seq_cst);
  if (word.sleepers.load(std::memory_order_seq_cst) != 0) Futex(&word.wakes, FUTEX_WAKE_PRIVATE, count, nullptr);
}

template <typename T>
bool EqualAs(volatile void* address, const void* compare) {
  T expected;
  memcpy(&expected, compare, sizeof expected);
  return __atomic_load_n(static_cast<volatile T*>(address), __ATOMIC_SEQ_CST) == expected;
}

// Compares as one atomic read of the watched value, which other threads store atomically.
bool Equal(volatile void* address, const void* compare, SIZE_T size) {
  switch (size) {
    case 1: return EqualAs<uint8_t>(address, compare);
    case 2: return EqualAs<uint16_t>(address, compare);
    case 4: return EqualAs<uint32_t>(address, compare);
    default: return EqualAs<uint64_t>(address, compare);
  }
}

}  // namespace

BOOL WINAPI WaitOnAddress(volatile void* address, LPVOID compareAddress, SIZE_T addressSize,
                          DWORD milliseconds) {
  if (address == nullptr || compareAddress == nullptr ||
      (addressSize != 1 && addressSize != 2 && addressSize != 4 && addressSize != 8)) {
    kestrum::platform::SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WaitWord& word = WordOf(address);
  word.sleepers.fetch_add(1, std::memory_order_seq_cst);
  // Read before the value: a wake after the value's change moves the word past it, and the
  // futex then does not sleep.
  const uint32_t wakes = word.wakes.load(std::memory_order_seq_cst);
  BOOL result = TRUE;
  if (Equal(address, compareAddress, addressSize)) {
    timespec timeout{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    const long slept =
        Futex(&word.wakes, FUTEX_WAIT_PRIVATE, wakes, milliseconds == INFINITE ? nullptr : &timeout);
    if (slept != 0 && errno == ETIMEDOUT) {
      kestrum::platform::SetError(ERROR_TIMEOUT);
      result = FALSE;
    }
  }
  word.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}

// The word's other sleepers wake too: one of them may be this address's.
void WINAPI WakeByAddressSingle(LPVOID address) { Wake(address, INT32_MAX); }

void WINAPI WakeByAddressAll(LPVOID address) { Wake(address, INT32_MAX); }
