// An echo server and its clients built on tasks: hundreds of concurrent connections accepted
// with AcceptEx (with and without first data), connected through the connect extension and
// through the connect queue, each exchanging megabytes checked byte for byte; and sockets closed
// under load with operations pending on several workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/socket_utils.h"
#include "platform/platform.h"
#include "tasks/async_socket.h"
#include "tasks/task_queue.h"
#include "tests/tasks/io_task.h"

using namespace kestrum::test;

namespace {

constexpr int kConnections = 200;
constexpr DWORD kBytesPerConnection = 2u << 20;
constexpr DWORD kChunk = 64u << 10;
constexpr DWORD kAddressLength = sizeof(sockaddr_in) + 16;
constexpr DWORD kFirstDataLength = 1024;
constexpr int kAcceptsOutstanding = 32;

// Counts finished connections; the test waits until all have reported.
class Tally {
 public:
  explicit Tally(int expected) : m_expected(expected), m_done(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Tally() { CloseHandle(m_done); }
  void Report(bool ok) {
    (ok ? m_succeeded : m_failed).fetch_add(1);
    if (m_succeeded.load() + m_failed.load() == m_expected) SetEvent(m_done);
  }
  bool Wait() { return WaitForSingleObject(m_done, 180000) == WAIT_OBJECT_0; }
  int Succeeded() const { return m_succeeded.load(); }
  int Failed() const { return m_failed.load(); }

 private:
  const int m_expected;
  HANDLE m_done;
  std::atomic<int> m_succeeded{0};
  std::atomic<int> m_failed{0};
};

bool Started(int result) { return result == 0 || result == WSA_IO_PENDING; }

// The server side of one connection: receives, sends back what came, and closes when the peer
// has. Handlers run under the task lock; one operation is in flight at a time.
class EchoConnection : public CTask {
 public:
  EchoConnection(CTaskQueue* queue, unsigned int socket) : CTask(queue) {
    m_socket.Attach(socket);
    m_record = new CIOOverlapped(this, nullptr);
  }

  void Start(const char* first, DWORD length) {
    AttachIOHandle(m_socket.GetIOHandle());
    EnterCriticalSection(GetTaskLock());
    if (length > 0) {
      std::memcpy(m_buffer, first, length);
      SendBack(length);
    } else {
      ReceiveNext();
    }
    LeaveCriticalSection(GetTaskLock());
  }

  void OnIOComplete(CIOOverlapped* overlapped) override {
    if (overlapped->m_dwError != 0 || (overlapped->m_nIOType == CIOOverlapped::IO_RECEIVE && overlapped->m_dwBytes == 0)) {
      Close();
    } else if (overlapped->m_nIOType == CIOOverlapped::IO_RECEIVE) {
      SendBack(overlapped->m_dwBytes);
    } else {
      ReceiveNext();
    }
  }

 private:
  void ReceiveNext() {
    WSABUF buffer{sizeof m_buffer, m_buffer};
    if (!Started(m_socket.Receive(&buffer, 1, nullptr, m_record))) Close();
  }
  void SendBack(DWORD length) {
    WSABUF buffer{length, m_buffer};
    if (!Started(m_socket.Send(&buffer, 1, nullptr, m_record))) Close();
  }
  void Close() {
    if (m_record == nullptr) return;
    m_socket.Destroy();
    m_record->Release();  // the packet being dispatched still holds one
    m_record = nullptr;
    Shutdown();
  }

  CAsyncTCPSocket m_socket;
  CIOOverlapped* m_record;
  char m_buffer[kChunk];
};

// One listening socket keeping a number of AcceptEx operations pending.
class Listener : public CTask {
 public:
  Listener(CTaskQueue* queue, DWORD receiveLength, Tally* tally)
      : CTask(queue), m_receiveLength(receiveLength), m_tally(tally) {}

  bool Open() {
    if (m_socket.Create() != 0 || m_socket.Bind(Loopback(), 0) != 0 || m_socket.Listen(512) != 0) return false;
    if (!AttachIOHandle(m_socket.GetIOHandle())) return false;
    sockaddr_in name;
    int length = sizeof name;
    getsockname(static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(m_socket.GetIOHandle())),
                reinterpret_cast<sockaddr*>(&name), &length);
    m_port = ntohs(name.sin_port);
    EnterCriticalSection(GetTaskLock());
    bool ok = true;
    for (int i = 0; i < kAcceptsOutstanding && ok; ++i) {
      m_records.push_back(new AcceptRecord(this, m_receiveLength));
      ok = Post(m_records.back());
    }
    LeaveCriticalSection(GetTaskLock());
    return ok;
  }

  void Close() {
    Shutdown();
    m_socket.Destroy();  // the pending accepts end; their packets are dropped
    for (AcceptRecord* r : m_records) r->Release();
    m_records.clear();
  }

  void OnIOComplete(CIOOverlapped* overlapped) override {
    auto* record = static_cast<AcceptRecord*>(overlapped);
    if (overlapped->m_dwError != 0) {
      m_tally->Report(false);
      return;
    }
    SOCKET listener = static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(m_socket.GetIOHandle()));
    setsockopt(static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(record->socket.GetIOHandle())), SOL_SOCKET,
               SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listener), sizeof listener);
    auto* connection = new EchoConnection(GetTaskQueue(), record->socket.Detach());
    connection->Start(record->buffer.data(), overlapped->m_dwBytes);
    connection->Release();
    if (!Post(record)) m_tally->Report(false);
  }

  unsigned short Port() const { return m_port; }

 private:
  struct AcceptRecord : CIOOverlapped {
    AcceptRecord(CTask* task, DWORD receiveLength)
        : CIOOverlapped(task, nullptr), buffer(receiveLength + 2 * kAddressLength) {}
    CAsyncTCPSocket socket;
    std::vector<char> buffer;
  };

  bool Post(AcceptRecord* record) {
    return record->socket.Create() == 0 &&
           Started(m_socket.AcceptEx(&record->socket, record->buffer.data(), m_receiveLength, kAddressLength,
                                     kAddressLength, record));
  }

  const DWORD m_receiveLength;
  Tally* m_tally;
  CAsyncTCPSocket m_socket;
  unsigned short m_port = 0;
  std::vector<AcceptRecord*> m_records;
};

// A client that sends a known byte pattern while it receives the echo and checks every byte.
class Client : public CTask {
 public:
  Client(CTaskQueue* queue, Tally* tally, int seed) : CTask(queue), m_tally(tally), m_seed(seed) {
    m_connect = new CIOOverlapped(this, nullptr);
    m_send = new CIOOverlapped(this, nullptr);
    m_receive = new CIOOverlapped(this, nullptr);
  }

  bool Start(unsigned short port) {
    if (m_socket.Create() != 0 || m_socket.Bind(0, 0) != 0 || !AttachIOHandle(m_socket.GetIOHandle())) return false;
    EnterCriticalSection(GetTaskLock());
    const int result = m_socket.ConnectEx(Loopback(), port, m_connect);
    LeaveCriticalSection(GetTaskLock());
    return Started(result);
  }

  void OnIOComplete(CIOOverlapped* overlapped) override {
    if (m_finished) return;
    if (overlapped->m_dwError != 0) return Finish(false);
    if (overlapped == m_connect) {
      setsockopt(static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(m_socket.GetIOHandle())), SOL_SOCKET,
                 SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
      SendNext();
      ReceiveNext();
    } else if (overlapped == m_send) {
      m_sent += overlapped->m_dwBytes;
      if (m_sent < kBytesPerConnection) SendNext();
    } else if (overlapped->m_dwBytes == 0) {
      Finish(m_received == kBytesPerConnection);
    } else {
      for (DWORD i = 0; i < overlapped->m_dwBytes; ++i) {
        if (m_in[i] != Pattern(m_received + i)) return Finish(false);
      }
      m_received += overlapped->m_dwBytes;
      if (m_received == kBytesPerConnection) m_socket.Shutdown();  // the server then closes
      ReceiveNext();
    }
  }

 private:
  char Pattern(DWORD i) const { return static_cast<char>((i * 31u + static_cast<DWORD>(m_seed) * 7u + (i >> 12)) & 0xFF); }

  void SendNext() {
    const DWORD length = std::min(kChunk, kBytesPerConnection - m_sent);
    for (DWORD i = 0; i < length; ++i) m_out[i] = Pattern(m_sent + i);
    WSABUF buffer{length, m_out};
    if (!Started(m_socket.Send(&buffer, 1, nullptr, m_send))) Finish(false);
  }
  void ReceiveNext() {
    WSABUF buffer{sizeof m_in, m_in};
    if (!Started(m_socket.Receive(&buffer, 1, nullptr, m_receive))) Finish(false);
  }
  void Finish(bool ok) {
    if (m_finished) return;
    m_finished = true;
    Shutdown();
    m_socket.Destroy();
    m_connect->Release();
    m_send->Release();
    m_receive->Release();
    m_tally->Report(ok);
  }

  Tally* m_tally;
  const int m_seed;
  CAsyncTCPSocket m_socket;
  CIOOverlapped* m_connect;
  CIOOverlapped* m_send;
  CIOOverlapped* m_receive;
  bool m_finished = false;
  DWORD m_sent = 0;
  DWORD m_received = 0;
  char m_out[kChunk];
  char m_in[kChunk];
};

enum class Path { kExtension, kQueue };

class Echo : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    kestrum::testing::SetExtensionLookupAvailable(GetParam() == Path::kExtension);
    ASSERT_EQ(1, CAsyncTCPSocket::InitConnectEx());
  }
  void TearDown() override {
    CAsyncTCPSocket::DoneConnectEx();
    kestrum::testing::SetExtensionLookupAvailable(true);
  }
};

TEST_P(Echo, TwoHundredConnectionsExchangeMegabytesByteForByte) {
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(2));
  Tally tally(kConnections);
  Listener* plain = new Listener(&queue, 0, &tally);
  Listener* with_data = new Listener(&queue, kFirstDataLength, &tally);
  ASSERT_TRUE(plain->Open());
  ASSERT_TRUE(with_data->Open());
  for (int i = 0; i < kConnections; ++i) {
    Client* client = new Client(&queue, &tally, i);
    ASSERT_TRUE(client->Start(i % 2 == 0 ? plain->Port() : with_data->Port())) << "client " << i;
    client->Release();
  }
  ASSERT_TRUE(tally.Wait()) << tally.Succeeded() << " succeeded, " << tally.Failed() << " failed so far";
  EXPECT_EQ(kConnections, tally.Succeeded());
  EXPECT_EQ(0, tally.Failed());
  plain->Close();
  with_data->Close();
  plain->Release();
  with_data->Release();
  queue.Destroy();
}

INSTANTIATE_TEST_SUITE_P(Paths, Echo, ::testing::Values(Path::kExtension, Path::kQueue),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return info.param == Path::kExtension ? "Extension" : "ConnectQueue";
                         });

// ---- Closing under load ---------------------------------------------------------------------------

// Keeps several receives pending on one socket; each frees its buffer when it ends, so that a
// write after the end lands in freed memory (which the address sanitizer reports).
class Receiver : public CTask {
 public:
  static constexpr int kPending = 4;

  Receiver(CTaskQueue* queue, unsigned int socket, Tally* ended) : CTask(queue), m_ended(ended) {
    m_socket.Attach(socket);
  }

  bool Start() {
    if (!AttachIOHandle(m_socket.GetIOHandle())) return false;
    EnterCriticalSection(GetTaskLock());
    bool ok = true;
    for (int i = 0; i < kPending && ok; ++i) {
      auto* record = new Record(this);
      ok = Post(record);
      record->Release();
    }
    LeaveCriticalSection(GetTaskLock());
    return ok;
  }
  // Under the task lock: a handler may be starting the next receive on this socket.
  void Close() {
    EnterCriticalSection(GetTaskLock());
    m_socket.Destroy();
    LeaveCriticalSection(GetTaskLock());
  }

  void OnIOComplete(CIOOverlapped* overlapped) override {
    auto* record = static_cast<Record*>(overlapped);
    if (overlapped->m_dwError == 0 && overlapped->m_dwBytes > 0 && Post(record)) return;
    delete[] record->buffer;  // ended: its buffer goes now
    record->buffer = nullptr;
    m_ended->Report(true);
  }

 private:
  struct Record : CIOOverlapped {
    explicit Record(CTask* task) : CIOOverlapped(task, nullptr), buffer(new char[4096]) {}
    ~Record() override { delete[] buffer; }
    char* buffer;
  };
  bool Post(Record* record) {
    WSABUF wsabuf{4096, record->buffer};
    return Started(m_socket.Receive(&wsabuf, 1, nullptr, record));
  }

  CAsyncTCPSocket m_socket;
  Tally* m_ended;
};

TEST(CloseUnderLoad, EveryPendingReceiveEndsOnceWithoutTouchingItsBuffer) {
  constexpr int kPairs = 48;
  CTaskQueue queue;
  ASSERT_EQ(1, queue.Create(4));
  CAsyncTCPSocket listener;
  ASSERT_EQ(0, listener.Create());
  ASSERT_EQ(0, listener.Bind(Loopback(), 0));
  ASSERT_EQ(0, listener.Listen(kPairs));
  const SOCKET listening = static_cast<SOCKET>(reinterpret_cast<ULONG_PTR>(listener.GetIOHandle()));
  sockaddr_in target;
  int length = sizeof target;
  getsockname(listening, reinterpret_cast<sockaddr*>(&target), &length);

  Tally ended(kPairs * Receiver::kPending);
  std::vector<Receiver*> receivers;
  std::vector<SOCKET> senders;
  for (int i = 0; i < kPairs; ++i) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target));
    senders.push_back(client);
    SOCKET server = accept(listening, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, server);
    receivers.push_back(new Receiver(&queue, static_cast<unsigned int>(server), &ended));
    ASSERT_TRUE(receivers.back()->Start());
  }
  // Data keeps flowing while the receiving sockets are closed from two threads.
  std::atomic<bool> flowing{true};
  std::thread feeder([&] {
    char chunk[1500];
    std::memset(chunk, 'f', sizeof chunk);
    while (flowing.load()) {
      for (SOCKET s : senders) send(s, chunk, sizeof chunk, 0);
    }
  });
  std::thread closer_a([&] {
    for (int i = 0; i < kPairs; i += 2) receivers[static_cast<size_t>(i)]->Close();
  });
  std::thread closer_b([&] {
    for (int i = 1; i < kPairs; i += 2) receivers[static_cast<size_t>(i)]->Close();
  });
  closer_a.join();
  closer_b.join();
  const bool all_ended = ended.Wait();
  flowing = false;
  feeder.join();
  EXPECT_TRUE(all_ended) << "every receive ends";
  for (SOCKET s : senders) closesocket(s);
  for (Receiver* r : receivers) {
    r->Shutdown();
    r->Release();
  }
  queue.Destroy();  // the workers have stopped: no completion can still come
  EXPECT_EQ(kPairs * Receiver::kPending, ended.Succeeded()) << "each exactly once";
  EXPECT_EQ(0, ended.Failed());
}

}  // namespace
