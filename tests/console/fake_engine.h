// Fakes of the engine's interfaces for the console's logic: they record what the logic asks and
// never touch a network. A FakeSender is called from the logic's send thread and the test's
// thread, so its fields are guarded by its mutex; a FakeReceiver only from the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/varnix_logic.h"

struct SenderOpenArgs {
  std::string local, destination;
  unsigned short port = 0;
  float rate = 0, buffer = 0;
  int flush = -1, sync = -1;
  float redundancy = 0;
  unsigned short maxPayload = 0, groupSize = 0;
};

struct ReceiverOpenArgs {
  std::string local, group;
  unsigned short port = 0;
  float rate = 0, buffer = 0;
  unsigned short maxPayload = 0, groupSize = 0;
};

// One fragment as the send thread handed it over.
struct SentPayload {
  unsigned long number;  // its first four bytes, little-endian
  unsigned short length;
  bool restIsNumberLowByte;  // every byte after the first four equals number mod 256
  unsigned long timeout;
  int first, last, sync;
};

class FakeSender : public IReliableMulticastSender {
 public:
  // Accepts this many fragments, then refuses (as a closed sender does).
  unsigned long acceptLimit = 0xFFFFFFFFul;
  // Records the first fragments only.
  size_t recordLimit = 1000;
  // Makes each accepted fragment take a little time, as a paced sender's full queue does.
  bool paced = true;
  int openResult = 1;
  unsigned long sentPackets = 0;
  double sentBytes = 0;
  // Fragments still queued, as the library's statistics tell them; -1: cannot tell. Each look
  // takes one away, as a draining queue would.
  std::atomic<long> queued{-1};
  long queuedAtClose = -2;  // what was still queued when Close came

  long LookAtQueue() {
    const long now = queued.load();
    if (now > 0 && drains) queued = now - 1;
    return now;
  }
  bool drains = true;

  void Release() override { ++releases; }
  int Open(const char* local, const char* destination, unsigned short port, float rate,
           float buffer, int flush, int sync, float redundancy, unsigned short maxPayload,
           unsigned short groupSize) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++opens;
    openArgs = {local, destination, port, rate, buffer, flush, sync, redundancy, maxPayload,
                groupSize};
    open = openResult != 0;
    return openResult;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++closes;
    queuedAtClose = queued.load();
    open = false;
  }
  int SendFragment(const void* data, unsigned short length, unsigned long timeout, int first,
                   int last, int sync) override {
    if (paced) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> lock(mutex);
    ++sendCalls;
    if (!open || accepted >= acceptLimit) {
      refused = true;
      changed.notify_all();
      return 0;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (payloads.size() < recordLimit) {
      SentPayload payload{};
      payload.number = static_cast<unsigned long>(bytes[0]) | bytes[1] << 8 | bytes[2] << 16 |
                       static_cast<unsigned long>(bytes[3]) << 24;
      payload.length = length;
      payload.restIsNumberLowByte = true;
      for (unsigned i = 4; i < length; ++i)
        if (bytes[i] != (payload.number & 0xFF)) payload.restIsNumberLowByte = false;
      payload.timeout = timeout;
      payload.first = first;
      payload.last = last;
      payload.sync = sync;
      payloads.push_back(payload);
    }
    ++accepted;
    changed.notify_all();
    return 1;
  }
  int SendFrame(const void*, unsigned long, unsigned long, int) override { return 0; }
  unsigned long GetSentPacketCount() override { return sentPackets; }
  double GetSentBytes() override { return sentBytes; }

  // Waits until the sender has refused a fragment (the send thread has then ended).
  bool WaitRefused() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [this] { return refused; });
  }
  // Waits until at least n fragments were accepted.
  bool WaitAccepted(unsigned long n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return accepted >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  int opens = 0, closes = 0, releases = 0;
  bool open = false;
  bool refused = false;
  unsigned long sendCalls = 0, accepted = 0;
  SenderOpenArgs openArgs;
  std::vector<SentPayload> payloads;
};

class FakeReceiver : public IReliableMulticastReceiver {
 public:
  int openResult = 1;
  int pending = 0;
  int capacity = 1200;

  void Release() override { ++releases; }
  int Open(const char* local, const char* group, unsigned short port, float rate, float buffer,
           unsigned short maxPayload, unsigned short groupSize) override {
    ++opens;
    openArgs = {local, group, port, rate, buffer, maxPayload, groupSize};
    open = openResult != 0;
    return openResult;
  }
  void Close() override {
    ++closes;
    open = false;
  }
  int GetPendingGroupCount() override { return pending; }
  int GetGroupCapacity() override { return capacity; }
  void SetSourceFilter(unsigned long, unsigned short) override {}

  int opens = 0, closes = 0, releases = 0;
  bool open = false;
  ReceiverOpenArgs openArgs;
};

// The engine a fake dialog sees: its sender and receiver (either may be missing), the local
// interfaces and the clock.
struct FakeEngine {
  FakeSender sender;
  FakeReceiver receiver;
  bool createSender = true;
  bool createReceiver = true;
  std::vector<std::string> interfaces{"10.11.12.13", "10.11.12.14"};
  // 0: the real tick count; otherwise the tick count the logic reads.
  std::atomic<bool> fixedClock{false};
  std::atomic<DWORD> now{0};

  void SetNow(DWORD tick) {
    now = tick;
    fixedClock = true;
  }
};

// The dialog's logic on a fake engine.
class CFakeVarnixDlg : public CVarnixDlg {
 public:
  CFakeVarnixDlg(IVarnixView& view, FakeEngine& engine) : CVarnixDlg(view), m_engine(engine) {}

 protected:
  IReliableMulticastSender* CreateSender() override {
    return m_engine.createSender ? &m_engine.sender : nullptr;
  }
  IReliableMulticastReceiver* CreateReceiver() override {
    return m_engine.createReceiver ? &m_engine.receiver : nullptr;
  }
  int GetNumLocalIPAddrs() override { return static_cast<int>(m_engine.interfaces.size()); }
  unsigned long GetLocalIPAddr(int index) override {
    if (index < 0 || index >= GetNumLocalIPAddrs()) return INADDR_NONE;
    return inet_addr(m_engine.interfaces[index].c_str());
  }
  DWORD Now() override { return m_engine.fixedClock ? m_engine.now.load() : GetTickCount(); }
  long QueuedFragments() override { return m_engine.sender.LookAtQueue(); }

 private:
  FakeEngine& m_engine;
};

// A test payload as the console's send thread builds it, of the given length.
inline std::vector<unsigned char> TestPayload(unsigned long number, unsigned short length) {
  std::vector<unsigned char> bytes(length < 4 ? 4 : length, static_cast<unsigned char>(number));
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(number >> (8 * i));
  bytes.resize(length);
  return bytes;
}
