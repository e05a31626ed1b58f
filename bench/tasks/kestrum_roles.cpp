// The Kestrum side of the overlapped I/O benchmark: servers and the connection cycle built on a
// task queue with two workers and the overlapped sockets.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/tasks/io_roles.h"
#include "net/socket_utils.h"
#include "platform/platform.h"
#include "tasks/async_socket.h"
#include "tasks/task_queue.h"

namespace kestrum::bench {
namespace {

constexpr DWORD kBuffer = 64u << 10;
constexpr DWORD kAddressLength = sizeof(sockaddr_in) + 16;
constexpr int kAccepts = 16;

bool Started(int result) { return result == 0 || result == WSA_IO_PENDING; }
SOCKET SocketOf(const CAsyncSocket& s) { return static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(s.GetIOHandle())); }
uint16_t PortOf(const CAsyncSocket& s) {
  sockaddr_in name;
  int length = sizeof name;
  getsockname(SocketOf(s), reinterpret_cast<sockaddr*>(&name), &length);
  return ntohs(name.sin_port);
}

// One accepted connection: echoes or discards what it receives until the peer closes.
class Connection : public CTask {
 public:
  Connection(CTaskQueue* queue, unsigned int socket, bool echo) : CTask(queue), m_echo(echo) {
    m_socket.Attach(socket);
    m_record = new CIOOverlapped(this, nullptr);
  }
  void Start() {
    m_socket.SetNoDelay(1);
    AttachIOHandle(m_socket.GetIOHandle());
    EnterCriticalSection(GetTaskLock());
    Receive();
    LeaveCriticalSection(GetTaskLock());
  }
  void OnIOComplete(CIOOverlapped* o) override {
    if (o->m_dwError != 0 || (o->m_nIOType == CIOOverlapped::IO_RECEIVE && o->m_dwBytes == 0)) return Close();
    if (o->m_nIOType == CIOOverlapped::IO_RECEIVE && m_echo) {
      WSABUF b{o->m_dwBytes, m_buffer};
      if (!Started(m_socket.Send(&b, 1, nullptr, m_record))) Close();
      return;
    }
    Receive();
  }

 private:
  void Receive() {
    WSABUF b{kBuffer, m_buffer};
    if (!Started(m_socket.Receive(&b, 1, nullptr, m_record))) Close();
  }
  void Close() {
    if (m_record == nullptr) return;
    m_socket.Destroy();
    m_record->Release();
    m_record = nullptr;
    Shutdown();
  }
  const bool m_echo;
  CAsyncTCPSocket m_socket;
  CIOOverlapped* m_record;
  char m_buffer[kBuffer];
};

enum class OnAccept { kEcho, kSink, kClose };

// A listener keeping AcceptEx operations pending.
class Acceptor : public CTask {
 public:
  Acceptor(CTaskQueue* queue, OnAccept mode) : CTask(queue), m_mode(mode) {}
  bool Open() {
    if (m_socket.Create() != 0 || m_socket.Bind(htonl(INADDR_LOOPBACK), 0) != 0 || m_socket.Listen(1024) != 0 ||
        !AttachIOHandle(m_socket.GetIOHandle())) {
      return false;
    }
    EnterCriticalSection(GetTaskLock());
    bool ok = true;
    for (int i = 0; i < kAccepts && ok; ++i) {
      m_records.push_back(new Record(this));
      ok = Post(m_records.back());
    }
    LeaveCriticalSection(GetTaskLock());
    return ok;
  }
  void Close() {
    Shutdown();
    m_socket.Destroy();
    for (Record* r : m_records) r->Release();
    m_records.clear();
  }
  uint16_t Port() const { return PortOf(m_socket); }
  void OnIOComplete(CIOOverlapped* o) override {
    auto* r = static_cast<Record*>(o);
    if (o->m_dwError == 0) {
      if (m_mode == OnAccept::kClose) {
        r->socket.Destroy();
      } else {
        SOCKET listener = SocketOf(m_socket);
        setsockopt(SocketOf(r->socket), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listener),
                   sizeof listener);
        auto* c = new Connection(GetTaskQueue(), r->socket.Detach(), m_mode == OnAccept::kEcho);
        c->Start();
        c->Release();
      }
    }
    Post(r);
  }

 private:
  struct Record : CIOOverlapped {
    explicit Record(CTask* task) : CIOOverlapped(task, nullptr) {}
    CAsyncTCPSocket socket;
    char buffer[2 * kAddressLength];
  };
  bool Post(Record* r) {
    return r->socket.Create() == 0 && Started(m_socket.AcceptEx(&r->socket, r->buffer, 0, kAddressLength,
                                                                kAddressLength, r));
  }
  const OnAccept m_mode;
  CAsyncTCPSocket m_socket;
  std::vector<Record*> m_records;
};

// Counts datagrams with several receives pending.
class UdpSink : public CTask {
 public:
  explicit UdpSink(CTaskQueue* queue) : CTask(queue) {}
  bool Open() {
    if (m_socket.Create() != 0 || m_socket.Bind(htonl(INADDR_LOOPBACK), 0) != 0) return false;
    m_socket.SetRecvBufferSize(4 << 20);
    if (!AttachIOHandle(m_socket.GetIOHandle())) return false;
    EnterCriticalSection(GetTaskLock());
    bool ok = true;
    for (int i = 0; i < kUdpReceives && ok; ++i) {
      m_records.push_back(new Record(this));
      ok = Post(m_records.back());
    }
    LeaveCriticalSection(GetTaskLock());
    return ok;
  }
  void Close() {
    Shutdown();
    m_socket.Destroy();
    for (Record* r : m_records) r->Release();
    m_records.clear();
  }
  uint16_t Port() const { return PortOf(m_socket); }
  uint64_t Count() const { return m_count.load(); }
  void OnIOComplete(CIOOverlapped* o) override {
    if (o->m_dwError == 0) m_count.fetch_add(1, std::memory_order_relaxed);
    Post(static_cast<Record*>(o));
  }

 private:
  struct Record : CIOOverlapped {
    explicit Record(CTask* task) : CIOOverlapped(task, nullptr) {}
    char buffer[2048];
    sockaddr_in from;
    int from_length;
  };
  bool Post(Record* r) {
    WSABUF b{sizeof r->buffer, r->buffer};
    r->from_length = sizeof r->from;
    return Started(m_socket.ReceiveFrom(&b, 1, nullptr, reinterpret_cast<sockaddr*>(&r->from), &r->from_length, r));
  }
  CAsyncUDPSocket m_socket;
  std::vector<Record*> m_records;
  std::atomic<uint64_t> m_count{0};
};

class KestrumServer : public Server {
 public:
  KestrumServer(CTaskQueue* queue, ServerKind kind) : m_kind(kind) {
    if (kind == ServerKind::kUdpSink) {
      m_udp = new UdpSink(queue);
      m_udp->Open();
    } else {
      m_acceptor = new Acceptor(queue, kind == ServerKind::kEcho ? OnAccept::kEcho : OnAccept::kSink);
      m_acceptor->Open();
    }
  }
  ~KestrumServer() override {
    if (m_udp) {
      m_udp->Close();
      m_udp->Release();
    }
    if (m_acceptor) {
      m_acceptor->Close();
      m_acceptor->Release();
    }
  }
  uint16_t Port() const override { return m_udp ? m_udp->Port() : m_acceptor->Port(); }
  uint64_t Datagrams() const { return m_udp ? m_udp->Count() : 0; }

 private:
  ServerKind m_kind;
  UdpSink* m_udp = nullptr;
  Acceptor* m_acceptor = nullptr;
};

// Connects, waits for the server's close, closes, and starts over until the total is reached.
class Cycler : public CTask {
 public:
  // failed holds the first error seen (0 while none).
  Cycler(CTaskQueue* queue, uint16_t port, std::atomic<int>* remaining, std::atomic<int>* failed, HANDLE done)
      : CTask(queue), m_port(port), m_remaining(remaining), m_failed(failed), m_done(done) {
    m_record = new CIOOverlapped(this, nullptr);
  }
  ~Cycler() override {}
  void Begin() {
    EnterCriticalSection(GetTaskLock());
    Next();
    LeaveCriticalSection(GetTaskLock());
  }
  // Shut down first: the aborted operations' packets then reach no handler, which would start
  // another cycle.
  void Stop() {
    Shutdown();
    EnterCriticalSection(GetTaskLock());
    m_socket.Destroy();
    if (m_record) m_record->Release();
    m_record = nullptr;
    LeaveCriticalSection(GetTaskLock());
  }
  void OnIOComplete(CIOOverlapped* o) override {
    if (o->m_dwError != 0) {
      Fail(static_cast<int>(o->m_dwError));
      return Finished();
    }
    if (o->m_nIOType == CIOOverlapped::IO_CONNECT) {
      setsockopt(SocketOf(m_socket), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
      WSABUF b{sizeof m_byte, &m_byte};
      const int result = m_socket.Receive(&b, 1, nullptr, m_record);
      if (!Started(result)) Fail(result), Finished();
      return;
    }
    Finished();  // the server closed
  }

 private:
  void Finished() {
    m_socket.Destroy();
    if (m_remaining->fetch_sub(1) <= 1) {
      SetEvent(m_done);
      return;
    }
    Next();
  }
  void Next() {
    // Each socket is attached to this task once; a fresh socket gets a fresh number binding.
    int result = m_socket.Create();
    if (result == 0) result = m_socket.Bind(0, 0);
    if (result == 0 && !AttachIOHandle(m_socket.GetIOHandle())) result = -1;
    if (result == 0) result = m_socket.ConnectEx(htonl(INADDR_LOOPBACK), m_port, m_record);
    if (!Started(result)) {
      Fail(result);
      SetEvent(m_done);
    }
  }
  void Fail(int error) {
    int none = 0;
    m_failed->compare_exchange_strong(none, error == 0 ? -1 : error);
  }
  const uint16_t m_port;
  std::atomic<int>* m_remaining;
  std::atomic<int>* m_failed;
  HANDLE m_done;
  CAsyncTCPSocket m_socket;
  CIOOverlapped* m_record;
  char m_byte = 0;
};

class KestrumLibrary : public Library {
 public:
  KestrumLibrary() {
    CSocketUtils::Initialize();
    m_queue.Create(2);
    CAsyncTCPSocket::InitConnectEx();
  }
  ~KestrumLibrary() override {
    m_queue.Destroy();
    CAsyncTCPSocket::DoneConnectEx();
    CSocketUtils::Uninitialize();
  }
  std::string Name() const override { return "Kestrum"; }
  std::unique_ptr<Server> Start(ServerKind kind) override { return std::make_unique<KestrumServer>(&m_queue, kind); }
  uint64_t DatagramsReceived(Server& server) override { return static_cast<KestrumServer&>(server).Datagrams(); }
  double ConnectionCycle(int total, int parallel) override {
    Acceptor* acceptor = new Acceptor(&m_queue, OnAccept::kClose);
    if (!acceptor->Open()) return -1;
    std::atomic<int> remaining{total};
    std::atomic<int> failed{0};
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    std::vector<Cycler*> cyclers;
    for (int i = 0; i < parallel; ++i) {
      cyclers.push_back(new Cycler(&m_queue, acceptor->Port(), &remaining, &failed, done));
      cyclers.back()->Begin();
    }
    const bool finished = WaitForSingleObject(done, 120000) == WAIT_OBJECT_0;
    QueryPerformanceCounter(&end);
    // Read before stopping: closing the cyclers' sockets aborts the connects still in flight.
    const int first_error = failed.load();
    for (Cycler* c : cyclers) {
      c->Stop();
      c->Release();
    }
    acceptor->Close();
    acceptor->Release();
    CloseHandle(done);
    if (!finished || first_error != 0) {
      std::fprintf(stderr, "Kestrum connection cycle: %s, first error %d\n", finished ? "failed" : "timed out",
                   first_error);
      return -1;
    }
    return static_cast<double>(end.QuadPart - start.QuadPart) / 1e9;
  }

 private:
  CTaskQueue m_queue;
};

}  // namespace

std::unique_ptr<Library> MakeKestrum() { return std::make_unique<KestrumLibrary>(); }

}  // namespace kestrum::bench
