// What a receiver keeps to guard its locked stream against datagrams that are not its sender's:
// each piece of state forgets itself in one call, so that opening, closing and a new stream
// all start from the same place.
#pragma once

#include <stdint.h>

#include "engine/wire_format.h"
#include "net/ip_address.h"
#include "platform/platform.h"

namespace kestrum {

// A data packet of another stream from another source, waiting for one more datagram of that
// stream to confirm it. The storage belongs to the receiver.
struct _HELD_PACKET {
  uint8_t* packet = nullptr;
  int length = 0;  // 0: nothing held
  CIpAddress source;
  DWORD tick = 0;  // when it came

  void Forget() { length = 0; }
};

// A jump of the locked stream beyond the ring, seen once and waiting for a second datagram
// within a ring of it; the data packet that made it (length 0 when a status packet did).
struct _PENDING_JUMP {
  bool pending = false;
  uint16_t groupId = 0;
  uint8_t* packet = nullptr;
  int length = 0;

  void Forget() {
    pending = false;
    length = 0;
  }
};

// The latest group of the locked stream known to exist: a packet of it came, or a status
// packet named a later group.
struct _KNOWN_END {
  bool known = false;
  uint16_t groupId = 0;

  void Note(uint16_t id) {
    if (!known || SerialBefore(groupId, id)) groupId = id;
    known = true;
  }
  void Forget() { known = false; }
};

}  // namespace kestrum
