// Cryptography the engine needs, as calls of our own beside the Windows names: the system's
// random source, and HMAC-SHA-256 taken from a well-kept library (OpenSSL's libcrypto on Linux,
// the system's BCrypt on Windows), so that the two ends of a stream compute the same tags
// whatever they run on.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fills size bytes from the system's random source (getrandom; BCryptGenRandom on Windows);
// false when it cannot, with the buffer's content then undefined.
bool FillRandom(void* buffer, size_t size);

// Zeroes memory in a way the compiler may not leave out (key material about to be freed).
void WipeMemory(void* buffer, size_t size);

// A key made ready for HMAC-SHA-256. One thread at a time computes with it; each thread that
// computes tags needs its own.
struct _MAC_KEY;

constexpr size_t kMacFullSize = 32;  // SHA-256's output; tags are its leading bytes

// One piece of a message; a tag covers its parts one after another.
struct _MAC_PART {
  const void* data;
  size_t length;
};

// Copies the key into the library's state; null when the library refuses or memory runs out.
_MAC_KEY* CreateMacKey(const void* key, size_t length);
// Wipes what the key left in memory and frees it; null is allowed.
void DestroyMacKey(_MAC_KEY* key);
// HMAC-SHA-256 of the parts, truncated to its first tagLength bytes (1 to 32); false on a
// failure of the library, with the tag then undefined.
bool ComputeMac(_MAC_KEY* key, const _MAC_PART* parts, int count, uint8_t* tag, size_t tagLength);
