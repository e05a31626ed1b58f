// Authenticated streams: every datagram of a keyed stream, both ways, ends in a trailer of a
// 64-bit counter and a 16-byte tag, HMAC-SHA-256 truncated to 128 bits (RFC 4868's form) over
// the port the datagram is sent to (16 bits, little-endian), the whole datagram and the counter.
// A sender of datagrams never repeats a counter under one key (each stream starts at a random
// 63-bit value); a reader drops a datagram whose tag fails, whose trailer is missing, or whose
// counter it has already seen from that source, in a sliding window of 1024 counters per source
// as IPsec's anti-replay window is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/ip_address.h"
#include "platform/crypto.h"

namespace kestrum {

constexpr size_t kTrailerCounterSize = 8;
constexpr size_t kTrailerTagSize = 16;
constexpr size_t kTrailerSize = kTrailerCounterSize + kTrailerTagSize;
constexpr size_t kMinStreamKeySize = 16;
constexpr size_t kMaxStreamKeySize = 64;

// The application's key, copied. Controlling thread only. Never traced; wiped when replaced,
// cleared or destroyed.
class CStreamKey {
 public:
  CStreamKey() = default;
  ~CStreamKey() { Clear(); }
  CStreamKey(const CStreamKey&) = delete;
  CStreamKey& operator=(const CStreamKey&) = delete;

  // 16 to 64 bytes; a null key of length 0 clears it. False (the old key kept) otherwise.
  bool Set(const void* key, size_t length);
  void Clear();
  bool IsSet() const { return m_nLength != 0; }
  const uint8_t* Data() const { return m_Key; }
  size_t Length() const { return m_nLength; }

 private:
  uint8_t m_Key[kMaxStreamKeySize] = {};
  size_t m_nLength = 0;
};

// Appends trailers to the datagrams one thread sends. Open and Close on the controlling thread
// while that thread does not run.
class CTrailerWriter {
 public:
  ~CTrailerWriter() { Close(); }
  bool Open(const CStreamKey& key);
  void Close();
  bool IsOpen() const { return m_pKey != nullptr; }
  // Writes the trailer behind `length` bytes (kTrailerSize bytes of room must follow); returns
  // the datagram's new length, or 0 when the MAC failed.
  size_t Seal(uint8_t* datagram, size_t length, uint16_t port);
  // A datagram kept in parts, its trailer apart at `trailer` (kTrailerSize bytes); false when
  // the MAC failed.
  bool Seal(const _MAC_PART* datagram, int parts, uint8_t* trailer, uint16_t port);
  // Only the trailer's counter, for a tag made by WriteTrailerTag on another thread.
  void WriteCounter(uint8_t* datagram, size_t length);

 private:
  _MAC_KEY* m_pKey = nullptr;
  uint64_t m_qwCounter = 0;
};

// Writes the tag behind the counter that lies at datagram + length; false when the MAC failed.
bool WriteTrailerTag(_MAC_KEY* key, uint8_t* datagram, size_t length, uint16_t port);
// The same for a datagram kept in parts (a header, a payload where it lies) whose trailer,
// its counter written, lies apart at `trailer`: the tag is that of the parts one after another.
bool WriteTrailerTag(_MAC_KEY* key, const _MAC_PART* datagram, int parts, uint8_t* trailer,
                     uint16_t port);

enum class TrailerVerdict { kAccepted, kMissing, kBadTag, kReplayed };
constexpr int kTrailerDropCauses = 3;  // the verdicts but kAccepted, numbered from 0

// The debug text for a datagram dropped for `verdict` (one of the three drop causes).
const char* TrailerDropText(TrailerVerdict verdict);

// The pure half of a trailer's check, which any thread may make with a key of its own: kAccepted
// when the datagram carries a trailer and its tag is right for the port, with *payloadLength
// its length without the trailer; kMissing or kBadTag otherwise. Never kReplayed: the replay
// window is the reader's.
TrailerVerdict CheckTrailerTag(_MAC_KEY* key, const uint8_t* datagram, size_t length, uint16_t port,
                               size_t* payloadLength);

// Checks the trailers of the datagrams one thread receives. Open and Close as the writer's.
class CTrailerReader {
 public:
  ~CTrailerReader() { Close(); }
  // sources: how many sources' replay windows are kept; the least recently heard one makes
  // room for a new one.
  bool Open(const CStreamKey& key, int sources);
  void Close();
  bool IsOpen() const { return m_pKey != nullptr; }
  // On kAccepted, *payloadLength is the datagram's length without its trailer.
  TrailerVerdict Check(const uint8_t* datagram, size_t length, uint16_t port, const CIpAddress& from,
                       size_t* payloadLength);
  // The ordered half, for a datagram whose tag passed (CheckTrailerTag) and whose trailer
  // starts at datagram + payloadLength: kAccepted, with its counter noted in the source's
  // window, or kReplayed. Datagrams go through it in the order they were received.
  TrailerVerdict Admit(const uint8_t* datagram, size_t payloadLength, const CIpAddress& from);

  static constexpr int kWindowCounters = 1024;

 private:
  struct _WINDOW {
    bool used;
    uint32_t address;
    uint16_t port;
    uint32_t lastUse;
    uint64_t highest;  // the highest counter accepted
    uint64_t seen[kWindowCounters / 64];  // bit (c mod 1024) for counters highest - 1023 .. highest
  };
  _WINDOW* WindowOf(const CIpAddress& from);

  _MAC_KEY* m_pKey = nullptr;
  _WINDOW* m_pWindows = nullptr;
  int m_nWindows = 0;
  uint32_t m_dwUses = 0;
};

}  // namespace kestrum
