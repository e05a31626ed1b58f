// The random source is getrandom; the MAC is OpenSSL's HMAC through its EVP_MAC interface. A
// key keeps one keyed context that is re-initialised with the same key for every tag, so that
// computing a tag allocates nothing.
#include "platform/crypto.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

struct _MAC_KEY {
  EVP_MAC* mac;
  EVP_MAC_CTX* context;
  bool fresh;  // keyed and not used yet: needs no re-initialisation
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
  _MAC_KEY* k = new (std::nothrow) _MAC_KEY{nullptr, nullptr, true};
  if (k == nullptr) return nullptr;
  k->mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (k->mac != nullptr) k->context = EVP_MAC_CTX_new(k->mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (k->context == nullptr ||
      !EVP_MAC_init(k->context, static_cast<const unsigned char*>(key), length, params)) {
    DestroyMacKey(k);
    return nullptr;
  }
  return k;
}

void DestroyMacKey(_MAC_KEY* key) {
  if (key == nullptr) return;
  // Freeing the context cleanses the key it holds.
  EVP_MAC_CTX_free(key->context);
  EVP_MAC_free(key->mac);
  delete key;
}

bool ComputeMac(_MAC_KEY* key, const _MAC_PART* parts, int count, uint8_t* tag, size_t tagLength) {
  if (key == nullptr || tagLength == 0 || tagLength > kMacFullSize) return false;
  // A null key re-initialises with the key already set.
  if (!key->fresh && !EVP_MAC_init(key->context, nullptr, 0, nullptr)) return false;
  key->fresh = false;
  for (int i = 0; i < count; ++i) {
    if (!EVP_MAC_update(key->context, static_cast<const unsigned char*>(parts[i].data), parts[i].length))
      return false;
  }
  unsigned char full[kMacFullSize];
  size_t written = 0;
  if (!EVP_MAC_final(key->context, full, &written, sizeof full) || written != kMacFullSize) return false;
  memcpy(tag, full, tagLength);
  return true;
}
