// Shared pieces of the receiver tests: sockets start-up, free ports on loopback, a recording
// callback that tests wait on, a played sender made of plain UDP sockets, block builders and the
// debug output capture.
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/reliable_multicast.h"
#include "engine/wire_format.h"
#include "gtest/gtest.h"
#include "net/network_event.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "platform/platform.h"

#if defined(_WIN32)
// The Windows side of the debug output hook (platform/windows/test_hooks.cpp); the header
// declares it only for Linux.
namespace kestrum::testing {
using DebugOutputSink = void (*)(const char* text, void* context);
KESTRUM_API void SetDebugOutputSink(DebugOutputSink sink, void* context);
}  // namespace kestrum::testing
#else
#include "platform/test_hooks.h"
#endif

namespace kestrum::rxtest {

using Bytes = std::vector<uint8_t>;

// Generous bounds: a loaded two-core machine (or a sanitizer build) must never make a test fail.
constexpr DWORD kEventWaitMs = 20000;

class SocketsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(CSocketUtils::Initialize()); }
  void TearDown() override { CSocketUtils::Uninitialize(); }
};

// A base port P whose P, P + 1 and P + 2 on 127.0.0.1 nobody holds right now (probed with plain
// binds, which fail on a port in use). Spread by the clock so that programs running side by
// side rarely meet.
unsigned short FreeBasePort();

Bytes Pattern(size_t length, uint32_t seed);

// Whether a datagram sent from a socket bound to 127.0.0.2 arrives with that source (Wine's
// loopback gives 127.0.0.1 instead); tests that tell sources apart by address need it.
bool LoopbackKeepsSourceAddress();

// A fragment of a block as a test writes it.
struct Fragment {
  Bytes bytes;
  int first = 0;
  int last = 0;
};

// The fragments chained into a block, the final bit on the last one (unless final is false).
Bytes MakeBlock(const std::vector<Fragment>& fragments, bool final = true);
// Header and block.
Bytes MakePacket(uint32_t stream, uint16_t sequence, uint16_t group, uint16_t sync, uint8_t index,
                 const Bytes& block);
Bytes MakeStatus(uint32_t stream, uint32_t sendTime, uint16_t round, uint16_t nextGroup);

// One event of a receiver's callback.
struct Event {
  enum Kind { kStart, kData, kLost } kind = kData;
  unsigned long value = 0;  // stream id of kStart
  Bytes bytes;              // fragment of kData
  int first = 0, last = 0;
  uint16_t group = 0;       // of kLost
  uint8_t index = 0;
  unsigned long context = 0;
};

// Records every callback (the receiver's thread) for the test's thread, which waits on it.
// Forwards each call afterwards to `next` when set (for example a frame assembler).
class Recorder final : public IReliableMulticastReceiver::ICallback {
 public:
  explicit Recorder(IReliableMulticastReceiver::ICallback* next = nullptr) : m_pNext(next) {}

  void OnStreamStart(unsigned long streamId, unsigned long context) override;
  void OnData(const void* data, unsigned short length, unsigned long context, int first,
              int last) override;
  void OnDataLost(unsigned short groupId, unsigned char index, unsigned long context) override;

  std::vector<Event> Events();
  size_t Count(Event::Kind kind);
  // Waits until pred holds on the events so far; false after timeoutMs.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               DWORD timeoutMs = kEventWaitMs);
  bool WaitForCount(Event::Kind kind, size_t count, DWORD timeoutMs = kEventWaitMs);
  void Clear();

 private:
  void Add(Event event);

  // Called before an event is recorded, so that a waiter that sees it sees its effect there too.
  IReliableMulticastReceiver::ICallback* m_pNext;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<Event> m_Events;
};

// A frame assembler's application side, recorded like Recorder.
struct FrameEvent {
  enum Kind { kStart, kFrame, kIncomplete } kind = kFrame;
  unsigned long value = 0;
  Bytes bytes;
  unsigned long context = 0;
};

class FrameRecorder : public IFrameAssembler::ICallback {
 public:
  void OnStreamStart(unsigned long streamId, unsigned long context) override;
  void OnFrame(const void* frame, unsigned long length, unsigned long context) override;
  void OnFrameIncomplete(const void* data, unsigned long length, unsigned long context) override;
  std::vector<FrameEvent> Events();
  bool WaitFor(const std::function<bool(const std::vector<FrameEvent>&)>& pred,
               DWORD timeoutMs = kEventWaitMs);

 private:
  void Add(FrameEvent event);
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<FrameEvent> m_Events;
};

// A count that one thread raises and another waits on.
class Progress {
 public:
  void Add(uint64_t n = 1) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_qwValue += n;
    m_Changed.notify_all();
  }
  uint64_t Get() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_qwValue;
  }
  bool WaitAtLeast(uint64_t value, DWORD timeoutMs = kEventWaitMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_qwValue >= value; });
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  uint64_t m_qwValue = 0;
};

// A UDP socket with its event, waited on as the engine waits on its own.
class Endpoint {
 public:
  Endpoint() : m_Buffer(65536) {}
  bool Open(const char* address, unsigned short port);
  bool Receive(Bytes& out, DWORD timeoutMs, CIpAddress* from = nullptr);
  bool SendTo(const Bytes& datagram, const CIpAddress& to);
  unsigned short Port() const { return m_wPort; }

 private:
  CUDPSocket m_Socket;
  CNetworkEvent m_Event;
  Bytes m_Buffer;
  unsigned short m_wPort = 0;
};

// Plays a sender on 127.0.0.x: sends data and status packets to a receiver on 127.0.0.1:P and
// P + 1 from one socket, and reads the repair requests that come back to P + 2.
class PlayedSender {
 public:
  // Without a request listener the requests go nowhere (another played sender listens).
  bool Open(unsigned short basePort, const char* sourceAddress = "127.0.0.1",
            bool listenForRequests = true);
  unsigned short SourcePort() const;
  const char* SourceAddress() const { return m_Source.c_str(); }

  bool SendData(uint32_t stream, uint16_t sequence, uint16_t group, uint16_t sync, uint8_t index,
                const Bytes& block);
  bool SendStatus(uint32_t stream, uint32_t sendTime, uint16_t round, uint16_t nextGroup);
  bool SendRaw(const Bytes& datagram, unsigned short port);
  bool NextRequest(Bytes& out, DWORD timeoutMs = kEventWaitMs);

 private:
  std::string m_Source;
  unsigned short m_wBase = 0;
  CIpAddress m_DataAddress;
  CIpAddress m_StatusAddress;
  std::unique_ptr<Endpoint> m_pData;
  std::unique_ptr<Endpoint> m_pRequests;
};

// Repair request fields as read back.
struct Request {
  _REQUEST_HEADER header{};
  std::vector<std::pair<uint16_t, uint8_t>> entries;
  size_t size = 0;
};
bool ParseRequest(const Bytes& datagram, Request& out);

// Debug output captured while alive.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::string Text();
  void Clear();

 private:
  static void Sink(const char* text, void* self);
  std::mutex m_Mutex;
  std::string m_Text;
};

size_t CountOf(const std::string& text, const std::string& part);

}  // namespace kestrum::rxtest
