// The random source is getrandom; the MAC is HMAC (RFC 2104) composed over libcrypto's SHA-256.
// OpenSSL 3.0's EVP interfaces allocate on every re-initialisation (EVP_MAC_init, and
// EVP_DigestInit_ex2 and EVP_MD_CTX_copy_ex even on a context of the same digest), and the
// engine allocates nothing per packet; libcrypto's SHA256_CTX is a plain structure, so a key
// keeps the inner and outer states with the padded key already absorbed, and each tag starts
// from copies of them on the stack.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Init and kin: the only allocation-free SHA-256
#include "platform/crypto.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <new>

#include <openssl/crypto.h>
#include <openssl/sha.h>

struct _MAC_KEY {
  SHA256_CTX inner;  // after the key ^ ipad block
  SHA256_CTX outer;  // after the key ^ opad block
};

bool FillRandom(void* buffer, size_t size) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void WipeMemory(void* buffer, size_t size) { OPENSSL_cleanse(buffer, size); }

_MAC_KEY* CreateMacKey(const void* key, size_t length) {
  _MAC_KEY* k = new (std::nothrow) _MAC_KEY;
  if (k == nullptr) return nullptr;
  unsigned char block[SHA256_CBLOCK] = {};
  bool ok = true;
  if (length > sizeof block) {
    // A key longer than the block is replaced by its hash.
    ok = SHA256(static_cast<const unsigned char*>(key), length, block) != nullptr;
  } else if (length > 0) {
    memcpy(block, key, length);
  }
  unsigned char pad[SHA256_CBLOCK];
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
  ok = ok && SHA256_Init(&k->inner) == 1 && SHA256_Update(&k->inner, pad, sizeof pad) == 1;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
  ok = ok && SHA256_Init(&k->outer) == 1 && SHA256_Update(&k->outer, pad, sizeof pad) == 1;
  WipeMemory(block, sizeof block);
  WipeMemory(pad, sizeof pad);
  if (!ok) {
    DestroyMacKey(k);
    return nullptr;
  }
  return k;
}

void DestroyMacKey(_MAC_KEY* key) {
  if (key == nullptr) return;
  WipeMemory(key, sizeof *key);
  delete key;
}

bool ComputeMac(_MAC_KEY* key, const _MAC_PART* parts, int count, uint8_t* tag, size_t tagLength) {
  if (key == nullptr || tagLength == 0 || tagLength > kMacFullSize) return false;
  SHA256_CTX state = key->inner;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = SHA256_Update(&state, parts[i].data, parts[i].length) == 1;
  unsigned char full[kMacFullSize];
  ok = ok && SHA256_Final(full, &state) == 1;
  state = key->outer;
  ok = ok && SHA256_Update(&state, full, sizeof full) == 1 && SHA256_Final(full, &state) == 1;
  if (ok) memcpy(tag, full, tagLength);
  WipeMemory(full, sizeof full);
  WipeMemory(&state, sizeof state);
  return ok;
}
