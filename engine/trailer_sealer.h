// Tags for a keyed sender's datagrams, made on a second thread while the send thread fills and
// sends batches: a tag costs about as much as the rest of a datagram's way to the system, so one
// thread doing both halves the stream's speed. Datagrams are numbered as they are posted and
// handed over a batch at a time (Publish), the next batch's tags being due only a batch later;
// between batches the helper spins for as long as the gaps it has seen allow (a stream at full
// speed never pays the send thread a wake-up per batch), and sleeps on an event, in a wait that
// does not spin again, once the stream slows. The send thread asks for all tags below a number
// before it hands those datagrams to the system, and makes itself whatever tag the helper has
// not started, so no datagram waits for a wake-up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/helper_work.h"
#include "engine/spin_wait.h"
#include "engine/stream_auth.h"
#include "platform/platform.h"

namespace kestrum {

// Threads: Open and Close on the controlling thread while the send thread does not run; Post,
// Publish, Complete and Posted on the send thread; the helper thread seals. Each published
// datagram is claimed once, by either thread, through m_Work; m_Sealed[slot] holds the
// number + 1 of the last datagram sealed in that slot; a slot's job is written by the send
// thread only after the datagram that used it before was completed.
class CTrailerSealer {
 public:
  // Datagrams posted and not yet completed, at most.
  static constexpr int kMaxPending = 128;

  ~CTrailerSealer() { Close(); }
  // Starts the helper thread with its own copy of the key's MAC state; false (nothing running)
  // when the key or the thread cannot be made.
  bool Open(const CStreamKey& key);
  void Close();
  bool IsOpen() const { return m_hThread != nullptr; }

  // Queues the tag of a datagram of `length` bytes for `port`; its counter is already at
  // datagram + length and the tag goes behind it. Returns the datagram's number.
  uint64_t Post(uint8_t* datagram, size_t length, uint16_t port);
  // The same for a datagram in two parts (`rest` may be empty) whose trailer, its counter
  // written, lies apart at `trailer`. The parts stay unchanged until the datagram is completed.
  uint64_t Post(const uint8_t* head, size_t headLength, const uint8_t* rest, size_t restLength,
                uint8_t* trailer, uint16_t port);
  // Lets the helper take what was posted; Complete publishes too.
  void Publish();
  // Every datagram posted so far.
  uint64_t Posted() const { return m_qwStaged; }
  // Returns once the tags of all datagrams numbered below `end` are written. False if a MAC failed
  // for one of them since the last call (its tag then is not valid).
  bool Complete(uint64_t end);

 private:
  struct _JOB {
    const uint8_t* head;
    size_t headLength;
    const uint8_t* rest;
    size_t restLength;
    uint8_t* trailer;
    uint16_t port;
  };
  static DWORD WINAPI ThreadEntry(LPVOID self);
  void Run();
  // Claims and seals the next datagram below `end` with `key`; false when none is left to claim.
  bool SealNext(_MAC_KEY* key, uint64_t end);
  // Helper: true when work came within the spin its budget allows since `idleSince` (ticks),
  // false when it should sleep.
  bool SpinForWork(LONGLONG idleSince);

  _JOB m_Jobs[kMaxPending] = {};
  std::atomic<uint64_t> m_Sealed[kMaxPending] = {};
  CClaimedWork m_Work;                  // published by the send thread, claimed by both
  alignas(64) uint64_t m_qwStaged = 0;  // send thread: posted, published or not
  uint64_t m_qwCompleted = 0;           // send thread: all below it are sealed
  std::atomic<bool> m_bFailed{false};
  std::atomic<bool> m_bStop{false};
  CHelperSleep m_Sleep;
  _MAC_KEY* m_pSendKey = nullptr;    // the send thread's
  _MAC_KEY* m_pHelperKey = nullptr;  // the helper's
  // Helper: how long it spins for the next batch before it sleeps, learnt from the gaps
  // between batches, so that a stream at full speed never waits for a wake-up.
  CSpinBudget m_Spin;
  HANDLE m_hThread = nullptr;
};

}  // namespace kestrum
