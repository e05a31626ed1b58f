#include "tests/engine/receiver_test_support.h"

#include <chrono>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kestrum::rxtest {

namespace {

// Whether a plain bind (no address reuse) to 127.0.0.1:port succeeds now.
bool PortIsFree(unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in local = CIpAddress("127.0.0.1", port);
  const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  closesocket(s);
  return ok;
}

unsigned ProcessId() {
#ifdef _WIN32
  return static_cast<unsigned>(GetCurrentProcessId());
#else
  return static_cast<unsigned>(getpid());
#endif
}

}  // namespace

unsigned short FreeBasePort() {
  // Each call starts at a random place: test programs started together that walked one sequence
  // would check a port free at the same moment and both bind it (with address reuse), each then
  // missing datagrams the other takes. The process id and the clock seed each program apart.
  static uint64_t state = 0;
  if (state == 0) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state = (static_cast<uint64_t>(ProcessId()) << 32) ^ static_cast<uint64_t>(now.QuadPart) ^ 0x9E3779B97F4A7C15ull;
  }
  for (int attempt = 0; attempt < 200; ++attempt) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const unsigned short port = static_cast<unsigned short>(21000 + (state % 9000) * 4);
    if (PortIsFree(port) && PortIsFree(static_cast<unsigned short>(port + 1)) &&
        PortIsFree(static_cast<unsigned short>(port + 2)))
      return port;
  }
  return 0;
}

bool LoopbackKeepsSourceAddress() {
  static const bool keeps = [] {
    Endpoint from, to;
    if (!from.Open("127.0.0.2", 0) || !to.Open("127.0.0.1", 0)) return false;
    if (!from.SendTo(Bytes{1, 2, 3}, CIpAddress("127.0.0.1", to.Port()))) return false;
    Bytes got;
    CIpAddress source;
    return to.Receive(got, kEventWaitMs, &source) &&
           source.GetIpAddress() == inet_addr("127.0.0.2") && source.GetPort() == from.Port();
  }();
  return keeps;
}

Bytes Pattern(size_t length, uint32_t seed) {
  Bytes b(length);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

Bytes MakeBlock(const std::vector<Fragment>& fragments, bool final) {
  Bytes block;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const Fragment& f = fragments[i];
    uint16_t header = MakeFragmentHeader(static_cast<unsigned>(f.bytes.size()), f.first, f.last);
    if (final && i + 1 == fragments.size()) header |= kFragmentFinal;
    const size_t at = block.size();
    block.resize(at + kFragmentHeaderSize);
    WriteLE16(block.data() + at, header);
    block.insert(block.end(), f.bytes.begin(), f.bytes.end());
  }
  return block;
}

Bytes MakePacket(uint32_t stream, uint16_t sequence, uint16_t group, uint16_t sync, uint8_t index,
                 const Bytes& block) {
  Bytes packet(kPacketHeaderSize);
  WriteDataHeader(packet.data(), stream, sequence, group, sync, index);
  packet.insert(packet.end(), block.begin(), block.end());
  return packet;
}

Bytes MakeStatus(uint32_t stream, uint32_t sendTime, uint16_t round, uint16_t nextGroup) {
  Bytes status(kStatusPacketSize);
  WriteStatusPacket(status.data(), _STATUS_PACKET{stream, sendTime, round, nextGroup});
  return status;
}

// ---- Recorder ------------------------------------------------------------------------------------

void Recorder::OnStreamStart(unsigned long streamId, unsigned long context) {
  Event e;
  e.kind = Event::kStart;
  e.value = streamId;
  e.context = context;
  if (m_pNext != nullptr) m_pNext->OnStreamStart(streamId, context);
  Add(std::move(e));
}

void Recorder::OnData(const void* data, unsigned short length, unsigned long context, int first,
                      int last) {
  Event e;
  e.kind = Event::kData;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  e.bytes.assign(bytes, bytes + length);
  e.first = first;
  e.last = last;
  e.context = context;
  if (m_pNext != nullptr) m_pNext->OnData(data, length, context, first, last);
  Add(std::move(e));
}

void Recorder::OnDataLost(unsigned short groupId, unsigned char index, unsigned long context) {
  Event e;
  e.kind = Event::kLost;
  e.group = groupId;
  e.index = index;
  e.context = context;
  if (m_pNext != nullptr) m_pNext->OnDataLost(groupId, index, context);
  Add(std::move(e));
}

void Recorder::Add(Event event) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Events.push_back(std::move(event));
  m_Changed.notify_all();
}

std::vector<Event> Recorder::Events() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Events;
}

size_t Recorder::Count(Event::Kind kind) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  size_t n = 0;
  for (const Event& e : m_Events) n += e.kind == kind;
  return n;
}

bool Recorder::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                       DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return pred(m_Events); });
}

bool Recorder::WaitForCount(Event::Kind kind, size_t count, DWORD timeoutMs) {
  return WaitFor(
      [&](const std::vector<Event>& events) {
        size_t n = 0;
        for (const Event& e : events) n += e.kind == kind;
        return n >= count;
      },
      timeoutMs);
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Events.clear();
}

void FrameRecorder::OnStreamStart(unsigned long streamId, unsigned long context) {
  FrameEvent e;
  e.kind = FrameEvent::kStart;
  e.value = streamId;
  e.context = context;
  Add(std::move(e));
}

void FrameRecorder::OnFrame(const void* frame, unsigned long length, unsigned long context) {
  FrameEvent e;
  e.kind = FrameEvent::kFrame;
  e.bytes.assign(static_cast<const uint8_t*>(frame), static_cast<const uint8_t*>(frame) + length);
  e.context = context;
  Add(std::move(e));
}

void FrameRecorder::OnFrameIncomplete(const void* data, unsigned long length,
                                      unsigned long context) {
  FrameEvent e;
  e.kind = FrameEvent::kIncomplete;
  e.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  e.context = context;
  Add(std::move(e));
}

void FrameRecorder::Add(FrameEvent event) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Events.push_back(std::move(event));
  m_Changed.notify_all();
}

std::vector<FrameEvent> FrameRecorder::Events() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Events;
}

bool FrameRecorder::WaitFor(const std::function<bool(const std::vector<FrameEvent>&)>& pred,
                            DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return pred(m_Events); });
}

// ---- Sockets -------------------------------------------------------------------------------------

bool Endpoint::Open(const char* address, unsigned short port) {
  if (!m_Socket.Create(CIpAddress(address, port))) return false;
  sockaddr_in bound = {};
  int length = sizeof bound;
  if (getsockname(m_Socket.GetHandle(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return false;
  m_wPort = ntohs(bound.sin_port);
  m_Socket.SetRecvBufferSize(4 << 20);
  return m_Event.Create() && m_Event.Select(m_Socket.GetHandle(), FD_READ);
}

bool Endpoint::Receive(Bytes& out, DWORD timeoutMs, CIpAddress* from) {
  const DWORD start = GetTickCount();
  for (;;) {
    m_Event.Reset();
    unsigned long received = 0;
    CIpAddress source;
    if (m_Socket.Receive(m_Buffer.data(), static_cast<unsigned long>(m_Buffer.size()), received,
                         source)) {
      out.assign(m_Buffer.begin(), m_Buffer.begin() + static_cast<long>(received));
      if (from != nullptr) *from = source;
      return true;
    }
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return false;
    WaitForSingleObject(m_Event.GetHandle(), timeoutMs - elapsed);
  }
}

bool Endpoint::SendTo(const Bytes& datagram, const CIpAddress& to) {
  unsigned long sent = 0;
  return m_Socket.Send(datagram.data(), static_cast<unsigned long>(datagram.size()), sent, to) != 0;
}

bool PlayedSender::Open(unsigned short basePort, const char* sourceAddress,
                        bool listenForRequests) {
  m_Source = sourceAddress;
  m_wBase = basePort;
  m_DataAddress = CIpAddress("127.0.0.1", DataPort(basePort));
  m_StatusAddress = CIpAddress("127.0.0.1", StatusPort(basePort));
  m_pData = std::make_unique<Endpoint>();
  if (!m_pData->Open(sourceAddress, 0)) return false;
  if (!listenForRequests) return true;
  m_pRequests = std::make_unique<Endpoint>();
  return m_pRequests->Open(sourceAddress, RequestPort(basePort));
}

unsigned short PlayedSender::SourcePort() const { return m_pData->Port(); }

bool PlayedSender::SendData(uint32_t stream, uint16_t sequence, uint16_t group, uint16_t sync,
                            uint8_t index, const Bytes& block) {
  return m_pData->SendTo(MakePacket(stream, sequence, group, sync, index, block), m_DataAddress);
}

bool PlayedSender::SendStatus(uint32_t stream, uint32_t sendTime, uint16_t round,
                              uint16_t nextGroup) {
  return m_pData->SendTo(MakeStatus(stream, sendTime, round, nextGroup), m_StatusAddress);
}

bool PlayedSender::SendRaw(const Bytes& datagram, unsigned short port) {
  return m_pData->SendTo(datagram, CIpAddress("127.0.0.1", port));
}

bool PlayedSender::NextRequest(Bytes& out, DWORD timeoutMs) {
  return m_pRequests != nullptr && m_pRequests->Receive(out, timeoutMs);
}

bool ParseRequest(const Bytes& datagram, Request& out) {
  if (!ReadRepairRequest(datagram.data(), datagram.size(), out.header)) return false;
  out.entries.clear();
  for (int i = 0; i < out.header.entryCount; ++i) {
    const _REQUEST_ENTRY e = ReadRequestEntry(datagram.data(), i);
    out.entries.emplace_back(e.groupId, e.needed);
  }
  out.size = datagram.size();
  return true;
}

// ---- Debug output --------------------------------------------------------------------------------

DebugCapture::DebugCapture() { testing::SetDebugOutputSink(&DebugCapture::Sink, this); }
DebugCapture::~DebugCapture() { testing::SetDebugOutputSink(nullptr, nullptr); }

std::string DebugCapture::Text() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Text;
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Text.clear();
}

void DebugCapture::Sink(const char* text, void* self) {
  DebugCapture* capture = static_cast<DebugCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->m_Mutex);
  capture->m_Text += text;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace kestrum::rxtest
