#include "engine/stream_auth.h"

#include <string.h>

#include <new>

#include "fec/packet_header.h"

namespace kestrum {

namespace {

void WriteLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t ReadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

constexpr int kMaxDatagramParts = 3;

bool Tag(_MAC_KEY* key, const _MAC_PART* datagram, int count, uint16_t port, const uint8_t* counter,
         uint8_t* tag) {
  if (count < 1 || count > kMaxDatagramParts) return false;
  uint8_t portBytes[2];
  WriteLE16(portBytes, port);
  _MAC_PART parts[kMaxDatagramParts + 2];
  parts[0] = {portBytes, 2};
  for (int i = 0; i < count; ++i) parts[1 + i] = datagram[i];
  parts[1 + count] = {counter, kTrailerCounterSize};
  return ComputeMac(key, parts, count + 2, tag, kTrailerTagSize);
}

bool Tag(_MAC_KEY* key, const uint8_t* datagram, size_t length, uint16_t port,
         const uint8_t* counter, uint8_t* tag) {
  const _MAC_PART whole = {datagram, length};
  return Tag(key, &whole, 1, port, counter, tag);
}

// Compares without stopping at the first difference, so that the time taken tells nothing.
bool SameTag(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < kTrailerTagSize; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

const char* TrailerDropText(TrailerVerdict verdict) {
  switch (verdict) {
    case TrailerVerdict::kMissing: return "*** Datagram dropped: it carries no authentication trailer ***";
    case TrailerVerdict::kBadTag: return "*** Datagram dropped: its authentication tag does not match ***";
    default: return "*** Datagram dropped: its counter was seen before (a replay) ***";
  }
}

bool CStreamKey::Set(const void* key, size_t length) {
  if (key == nullptr && length == 0) {
    Clear();
    return true;
  }
  if (key == nullptr || length < kMinStreamKeySize || length > kMaxStreamKeySize) return false;
  Clear();
  memcpy(m_Key, key, length);
  m_nLength = length;
  return true;
}

void CStreamKey::Clear() {
  WipeMemory(m_Key, sizeof m_Key);
  m_nLength = 0;
}

bool CTrailerWriter::Open(const CStreamKey& key) {
  Close();
  if (!key.IsSet()) return false;
  uint64_t start = 0;
  if (!FillRandom(&start, sizeof start)) return false;
  m_pKey = CreateMacKey(key.Data(), key.Length());
  // Half the counter space is left to count up in: no stream wraps it.
  m_qwCounter = start >> 1;
  return m_pKey != nullptr;
}

void CTrailerWriter::Close() {
  DestroyMacKey(m_pKey);
  m_pKey = nullptr;
  m_qwCounter = 0;
}

size_t CTrailerWriter::Seal(uint8_t* datagram, size_t length, uint16_t port) {
  WriteCounter(datagram, length);
  if (!WriteTrailerTag(m_pKey, datagram, length, port)) return 0;
  return length + kTrailerSize;
}

bool CTrailerWriter::Seal(const _MAC_PART* datagram, int parts, uint8_t* trailer, uint16_t port) {
  WriteCounter(trailer, 0);
  return WriteTrailerTag(m_pKey, datagram, parts, trailer, port);
}

void CTrailerWriter::WriteCounter(uint8_t* datagram, size_t length) {
  WriteLE64(datagram + length, m_qwCounter++);
}

bool WriteTrailerTag(_MAC_KEY* key, uint8_t* datagram, size_t length, uint16_t port) {
  uint8_t* counter = datagram + length;
  return Tag(key, datagram, length, port, counter, counter + kTrailerCounterSize);
}

bool WriteTrailerTag(_MAC_KEY* key, const _MAC_PART* datagram, int parts, uint8_t* trailer,
                     uint16_t port) {
  return Tag(key, datagram, parts, port, trailer, trailer + kTrailerCounterSize);
}

bool CTrailerReader::Open(const CStreamKey& key, int sources) {
  Close();
  if (!key.IsSet() || sources < 1) return false;
  m_pWindows = new (std::nothrow) _WINDOW[static_cast<size_t>(sources)]();
  m_pKey = CreateMacKey(key.Data(), key.Length());
  if (m_pWindows == nullptr || m_pKey == nullptr) {
    Close();
    return false;
  }
  m_nWindows = sources;
  return true;
}

void CTrailerReader::Close() {
  DestroyMacKey(m_pKey);
  m_pKey = nullptr;
  delete[] m_pWindows;
  m_pWindows = nullptr;
  m_nWindows = 0;
  m_dwUses = 0;
}

CTrailerReader::_WINDOW* CTrailerReader::WindowOf(const CIpAddress& from) {
  const uint32_t address = static_cast<uint32_t>(from.GetIpAddress());
  const uint16_t port = from.GetPort();
  _WINDOW* oldest = &m_pWindows[0];
  for (int i = 0; i < m_nWindows; ++i) {
    _WINDOW& w = m_pWindows[i];
    if (w.used && w.address == address && w.port == port) return &w;
    if (!w.used) {
      oldest = &w;
      break;
    }
    if (static_cast<int32_t>(w.lastUse - oldest->lastUse) < 0) oldest = &w;
  }
  memset(oldest, 0, sizeof *oldest);
  oldest->address = address;
  oldest->port = port;
  return oldest;
}

TrailerVerdict CheckTrailerTag(_MAC_KEY* key, const uint8_t* datagram, size_t length, uint16_t port,
                               size_t* payloadLength) {
  if (length < kTrailerSize) return TrailerVerdict::kMissing;
  const size_t body = length - kTrailerSize;
  const uint8_t* counter = datagram + body;
  uint8_t tag[kTrailerTagSize];
  if (!Tag(key, datagram, body, port, counter, tag) || !SameTag(tag, counter + kTrailerCounterSize))
    return TrailerVerdict::kBadTag;
  *payloadLength = body;
  return TrailerVerdict::kAccepted;
}

TrailerVerdict CTrailerReader::Check(const uint8_t* datagram, size_t length, uint16_t port,
                                     const CIpAddress& from, size_t* payloadLength) {
  const TrailerVerdict verdict = CheckTrailerTag(m_pKey, datagram, length, port, payloadLength);
  return verdict == TrailerVerdict::kAccepted ? Admit(datagram, *payloadLength, from) : verdict;
}

TrailerVerdict CTrailerReader::Admit(const uint8_t* datagram, size_t payloadLength,
                                     const CIpAddress& from) {
  const uint8_t* counter = datagram + payloadLength;
  // Only a datagram with a good tag comes this far, so only keyed sources take windows.
  _WINDOW* w = WindowOf(from);
  const uint64_t c = ReadLE64(counter);
  uint64_t& word = w->seen[(c / 64) % (kWindowCounters / 64)];
  const uint64_t bit = uint64_t{1} << (c % 64);
  if (!w->used || c > w->highest) {
    // Slide: the counters between the old highest and this one have not been seen.
    const uint64_t from0 = w->used ? w->highest + 1 : c;
    if (!w->used || c - w->highest >= kWindowCounters) {
      memset(w->seen, 0, sizeof w->seen);
    } else {
      for (uint64_t n = from0; n <= c; ++n) {
        if (n % 64 == 0 && c - n >= 64) {
          w->seen[(n / 64) % (kWindowCounters / 64)] = 0;
          n += 63;
          continue;
        }
        w->seen[(n / 64) % (kWindowCounters / 64)] &= ~(uint64_t{1} << (n % 64));
      }
    }
    w->used = true;
    w->highest = c;
  } else if (w->highest - c >= kWindowCounters || (word & bit) != 0) {
    return TrailerVerdict::kReplayed;
  }
  word |= bit;
  w->lastUse = ++m_dwUses;
  return TrailerVerdict::kAccepted;
}

}  // namespace kestrum
