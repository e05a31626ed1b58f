// Tags of a keyed receiver's datagrams, checked on helper threads beside the receive thread: a
// tag costs about as much as all the rest a datagram asks of the receiver, so one thread doing
// both makes it the stream's bottleneck. The receive thread posts a received batch, and then
// takes its datagrams in arrival order: each one's verdict is awaited before anything looks at
// the datagram, and whatever tag no helper has started by then it checks itself, so no
// datagram waits for a wake-up and a receiver whose helpers never run checks them all alone.
// A helper preempted while it holds a datagram's tag holds up the whole stream, so after such a
// wait the receive thread checks a stretch of batches alone before it shares them again.
// The replay window stays with the receive thread (CTrailerReader::Admit), in arrival order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "engine/helper_work.h"
#include "engine/stream_auth.h"
#include "platform/platform.h"

namespace kestrum {

// Threads: Open and Close on the controlling thread while the receive thread does not run;
// Post, Start, Await and Finish on the receive thread; the helpers check tags. Each posted
// datagram is claimed once, by any of the threads, through m_Work; m_Done[slot] holds the
// number + 1 of the last datagram checked in that slot, released after its result; a slot is
// written by the receive thread only after Finish saw the batch that used it before done.
class CTrailerVerifier {
 public:
  // Datagrams of one batch, at most.
  static constexpr int kMaxBatch = 32;
  static constexpr int kMaxHelpers = 2;

  ~CTrailerVerifier() { Close(); }
  // The receive thread's MAC state and up to `helpers` helper threads, each with a state of its
  // own. False (nothing running) only when the receive thread's state cannot be made; a helper
  // whose state, event or thread cannot be made is left out, down to none.
  bool Open(const CStreamKey& key, int helpers);
  void Close();
  bool IsOpen() const { return m_pOwnKey != nullptr; }
  int HelperCount() const { return m_nHelpers; }

  // Adds a datagram of `length` bytes sent to `port` to the batch being built; returns its
  // index in the batch. The bytes are not to change until Finish.
  int Post(const uint8_t* datagram, size_t length, uint16_t port);
  // Hands the batch's datagrams to the helpers; a small batch, or any while the receive thread
  // goes alone after a helper held it up, is left to the receive thread.
  void Start();
  // The tag verdict of the batch's index-th datagram (kAccepted, kMissing or kBadTag); on
  // kAccepted, *payloadLength is its length without the trailer.
  TrailerVerdict Await(int index, size_t* payloadLength);
  // Returns once every datagram of the batch is checked, whether awaited or not; the next Post
  // starts a new batch.
  void Finish();

 private:
  struct _JOB {
    const uint8_t* datagram;
    size_t length;
    uint16_t port;
    TrailerVerdict verdict;  // written by the thread that claimed it
    size_t payloadLength;
  };
  struct _HELPER {
    CTrailerVerifier* owner;
    _MAC_KEY* key;
    HANDLE thread;
    CHelperSleep sleep;
  };
  static DWORD WINAPI ThreadEntry(LPVOID helper);
  void Run(_HELPER& helper);
  // Claims and checks the next posted datagram with `key`; false when none is left to claim.
  bool CheckNext(_MAC_KEY* key);
  // Checks the datagram numbered `number`, claimed by the calling thread.
  void Check(_MAC_KEY* key, uint64_t number);
  // Helper: true when work came within a short spin, false when it should sleep.
  bool SpinForWork() const;

  _JOB m_Jobs[kMaxBatch] = {};
  std::atomic<uint64_t> m_Done[kMaxBatch] = {};
  CClaimedWork m_Work;  // published by Start
  uint64_t m_qwBatchStart = 0;  // receive thread: the number of the batch's first datagram
  int m_nBatchCount = 0;        // receive thread: datagrams posted to the batch
  bool m_bAlone = false;        // receive thread: this batch was claimed whole by it
  int m_nAloneBatches = 0;      // receive thread: batches still to check alone
  std::atomic<bool> m_bStop{false};
  _MAC_KEY* m_pOwnKey = nullptr;  // the receive thread's
  _HELPER m_Helpers[kMaxHelpers] = {};
  int m_nHelpers = 0;
  LONGLONG m_llFrequency = 1;
};

}  // namespace kestrum
