// The random source is the system's preferred generator; the MAC is BCrypt's HMAC-SHA-256 over
// one algorithm handle per key. Where the system cannot reuse a hash object (before Windows 8)
// each tag gets a hash object of its own, from a copy of the key kept for it.
#include "platform/crypto.h"

#include <string.h>

#include <new>

#include "platform/platform.h"

#include <bcrypt.h>

#ifndef BCRYPT_HASH_REUSABLE_FLAG
#define BCRYPT_HASH_REUSABLE_FLAG 0x00000020
#endif

struct _MAC_KEY {
  BCRYPT_ALG_HANDLE algorithm;
  BCRYPT_HASH_HANDLE hash;  // reusable; null where the system has none
  unsigned char* key;       // the copy for hash objects of one tag each
  ULONG keyLength;
};

bool FillRandom(void* buffer, size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

void WipeMemory(void* buffer, size_t size) { SecureZeroMemory(buffer, size); }

_MAC_KEY* CreateMacKey(const void* key, size_t length) {
  _MAC_KEY* k = new (std::nothrow) _MAC_KEY{nullptr, nullptr, nullptr, 0};
  if (k == nullptr) return nullptr;
  if (BCryptOpenAlgorithmProvider(&k->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
    k->algorithm = nullptr;
    DestroyMacKey(k);
    return nullptr;
  }
  PUCHAR secret = static_cast<PUCHAR>(const_cast<void*>(key));
  if (BCryptCreateHash(k->algorithm, &k->hash, nullptr, 0, secret, static_cast<ULONG>(length),
                       BCRYPT_HASH_REUSABLE_FLAG) < 0) {
    k->hash = nullptr;
    k->key = new (std::nothrow) unsigned char[length == 0 ? 1 : length];
    if (k->key == nullptr) {
      DestroyMacKey(k);
      return nullptr;
    }
    memcpy(k->key, key, length);
    k->keyLength = static_cast<ULONG>(length);
  }
  return k;
}

void DestroyMacKey(_MAC_KEY* key) {
  if (key == nullptr) return;
  if (key->hash != nullptr) BCryptDestroyHash(key->hash);
  if (key->algorithm != nullptr) BCryptCloseAlgorithmProvider(key->algorithm, 0);
  if (key->key != nullptr) {
    WipeMemory(key->key, key->keyLength);
    delete[] key->key;
  }
  delete key;
}

bool ComputeMac(_MAC_KEY* key, const _MAC_PART* parts, int count, uint8_t* tag, size_t tagLength) {
  if (key == nullptr || tagLength == 0 || tagLength > kMacFullSize) return false;
  BCRYPT_HASH_HANDLE hash = key->hash;
  if (hash == nullptr &&
      BCryptCreateHash(key->algorithm, &hash, nullptr, 0, key->key, key->keyLength, 0) < 0)
    return false;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    ok = BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(parts[i].data)),
                        static_cast<ULONG>(parts[i].length), 0) >= 0;
  }
  unsigned char full[kMacFullSize];
  // Finishing a reusable hash readies it for the next tag.
  ok = BCryptFinishHash(hash, full, sizeof full, 0) >= 0 && ok;
  if (hash != key->hash) BCryptDestroyHash(hash);
  if (ok) memcpy(tag, full, tagLength);
  WipeMemory(full, sizeof full);
  return ok;
}
