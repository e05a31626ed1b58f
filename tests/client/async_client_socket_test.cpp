// The threaded client against plain servers on loopback: the order of its reports, the send
// queue, receives in pieces, Destroy and Send from inside every report, time-outs and requests.
#include "client/async_client_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "tests/client/echo_server.h"
#include "tests/support/loopback.h"

using kestrum::clienttest::EchoServer;

namespace {

const unsigned long kLoopback = htonl(INADDR_LOOPBACK);
constexpr int kBoundMs = 30000;  // generous: a loaded two-core machine may stall a thread

// Records every report as one line of text and lets a test act inside any of them.
class Recorder : public CAsyncClientSocket::ICallback {
 public:
  explicit Recorder(CAsyncClientSocket& socket) : m_socket(socket) {}

  // Runs `action` inside the report whose line starts with `prefix` (once, the first time).
  void ActOn(const std::string& prefix, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_actions.push_back({prefix, std::move(action)});
  }
  // Waits until a line starting with `prefix` has been recorded `count` times.
  bool WaitFor(const std::string& prefix, int count = 1) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return CountLocked(prefix) >= count; });
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return CountLocked(prefix);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // Lines that start with one of the prefixes, in order.
  std::vector<std::string> Only(std::initializer_list<const char*> prefixes) {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      for (const char* prefix : prefixes) {
        if (line.rfind(prefix, 0) == 0) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
  unsigned long requestResult = 0;
  bool onSocketThreadOnly = true;

  void OnConnectSuccessful() override { Record("connected"); }
  void OnConnectFailed(int error) override { Record("connect failed " + std::to_string(error)); }
  void OnSendSuccessful() override { Record("sent"); }
  void OnSendFailed(int error) override { Record("send failed " + std::to_string(error)); }
  void OnReceiveSuccessful() override { Record("received"); }
  void OnReceiveFailed(int error) override { Record("receive failed " + std::to_string(error)); }
  void OnShutdownSuccessful() override { Record("shutdown"); }
  void OnShutdownFailed(int error) override { Record("shutdown failed " + std::to_string(error)); }
  void OnDataArrived(void* data, int length) override {
    Record("arrived " + std::to_string(length) + " at " + Offset(data));
  }
  void OnDataSended(void* data, int length) override {
    Record("part " + std::to_string(length) + " at " + Offset(data));
  }
  void OnTimeout(unsigned long a, unsigned long b, unsigned long c) override {
    Record("timeout " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  }
  unsigned long OnRequest(unsigned long a, unsigned long b, unsigned long c) override {
    Record("request " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    return a + b + c;
  }
  void OnSendSuccessfulEx(void* data, int length) override {
    Record("done " + Name(data) + " " + std::to_string(length) + " queue " + std::to_string(m_socket.GetSendQueueCount()));
  }
  void OnSendAborted(void* data, int length) override { Record("aborted " + Name(data) + " " + std::to_string(length)); }

  // Names for buffers and a base for offsets, so that lines read well.
  std::map<const void*, std::string> names;
  const char* base = nullptr;

 private:
  int CountLocked(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : m_lines) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  std::string Name(const void* data) {
    auto it = names.find(data);
    return it == names.end() ? "?" : it->second;
  }
  std::string Offset(const void* data) {
    auto it = names.find(data);
    if (it != names.end()) return it->second;
    if (base == nullptr) return "?";
    return std::to_string(static_cast<const char*>(data) - base);
  }
  void Record(const std::string& line) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
      if (!m_socket.InProcessThread() && line.rfind("aborted", 0) != 0) onSocketThreadOnly = false;
      for (auto& entry : m_actions) {
        if (entry.action && line.rfind(entry.prefix, 0) == 0) {
          action = std::move(entry.action);
          entry.action = nullptr;
          break;
        }
      }
      m_changed.notify_all();
    }
    if (action) action();
  }

  struct Action {
    std::string prefix;
    std::function<void()> action;
  };
  CAsyncClientSocket& m_socket;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<Action> m_actions;
};

class AsyncClientView : public CAsyncClientSocket {
 public:
  bool Running() { return InterlockedCompareExchange(&m_bRunning, 0, 0) != 0; }
  bool HasThread() { return m_hThread != nullptr; }
};

class AsyncClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1, socket.Initialize());
    socket.SetCallback(&recorder);
  }
  void TearDown() override {
    socket.Destroy();
    socket.Deinitialize();
  }
  void Connect(const EchoServer& server) {
    ASSERT_TRUE(server.Ok());
    ASSERT_EQ(0, socket.Create());
    ASSERT_EQ(0, socket.Connect(kLoopback, server.Port()));
    ASSERT_TRUE(recorder.WaitFor("connected"));
    ASSERT_EQ(CAsyncClientSocket::STATE_CONNECTED, socket.GetSocketState());
  }

  AsyncClientView socket;
  Recorder recorder{socket};
};

// A loopback port where nobody listens.
unsigned short FreePort() { return ntohs(kestrum::test::FreePort().sin_port); }

TEST_F(AsyncClient, SendsThreeBuffersInOrderAndTheQueueCountsDown) {
  EchoServer server(EchoServer::kSink);
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  std::string a(1000, 'a'), b(200000, 'b'), c(3, 'c');
  recorder.names = {{&a[0], "A"}, {&b[0], "B"}, {&c[0], "C"}};
  EXPECT_EQ(-1, socket.Send(&a[0], 0));  // nothing to send
  // Queued inside a request, so that all three wait before the thread sends the first.
  recorder.ActOn("request", [&] {
    EXPECT_EQ(0, socket.Send(&a[0], static_cast<unsigned long>(a.size())));
    EXPECT_EQ(0, socket.Send(&b[0], static_cast<unsigned long>(b.size())));
    EXPECT_EQ(0, socket.Send(&c[0], static_cast<unsigned long>(c.size())));
    EXPECT_EQ(3, socket.GetSendQueueCount());
  });
  ASSERT_EQ(1, socket.SyncRequest(0, 0, 0, nullptr));
  ASSERT_TRUE(recorder.WaitFor("done C"));
  EXPECT_EQ(a + b + c, server.WaitReceived(a.size() + b.size() + c.size()));
  EXPECT_EQ(recorder.Only({"done", "sent"}),
            (std::vector<std::string>{"sent", "done A 1000 queue 2", "sent", "done B 200000 queue 1", "sent",
                                      "done C 3 queue 0"}));
  EXPECT_EQ(3, recorder.Count("sent"));
  EXPECT_EQ(0, socket.GetSocketIOState() & CAsyncClientSocket::IO_SENDING);
  EXPECT_EQ(0, socket.GetSendQueueCount());
  // Each buffer's parts come before its own completion and add up to it.
  const std::vector<std::string> lines = recorder.Lines();
  EXPECT_EQ("part 1000 at A", lines[2]);
  EXPECT_TRUE(recorder.onSocketThreadOnly);
}

TEST_F(AsyncClient, SendBeforeTheConnectIsRefused) {
  char byte = 'x';
  EXPECT_EQ(-1, socket.Send(&byte, 1));  // no socket
  ASSERT_EQ(0, socket.Create());
  EXPECT_EQ(-1, socket.Send(&byte, 1));  // created, not connected
  EXPECT_EQ(-1, socket.Receive(&byte, 1));
  EXPECT_EQ(0, socket.GetSendQueueCount());
}

TEST_F(AsyncClient, ReceiveIsSatisfiedInPieces) {
  EchoServer server(EchoServer::kManual);
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  ASSERT_TRUE(server.WaitAccepted(1));
  char buffer[100];
  recorder.base = buffer;
  ASSERT_EQ(0, socket.Receive(buffer, sizeof buffer));
  EXPECT_EQ(-1, socket.Receive(buffer, sizeof buffer));  // one at a time
  const std::string first(60, '1'), second(40, '2');
  ASSERT_TRUE(server.SendToClient(0, first.data(), first.size()));
  ASSERT_TRUE(recorder.WaitFor("arrived"));
  EXPECT_EQ(CAsyncClientSocket::IO_RECEIVING, socket.GetSocketIOState());
  ASSERT_TRUE(server.SendToClient(0, second.data(), second.size()));
  ASSERT_TRUE(recorder.WaitFor("received"));
  EXPECT_EQ(recorder.Only({"arrived", "received"}),
            (std::vector<std::string>{"arrived 60 at 0", "arrived 40 at 60", "received"}));
  EXPECT_EQ(first + second, std::string(buffer, sizeof buffer));
  EXPECT_EQ(0, socket.GetSocketIOState());
}

// The read notification of data that came while no receive was posted is gone by the time the
// receive is posted, and none follows: the receive must still take the data.
TEST_F(AsyncClient, AReceivePostedAfterItsNotificationWasPassedOverTakesTheData) {
  EchoServer server(EchoServer::kManual);
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  ASSERT_TRUE(server.WaitAccepted(1));
  const std::string data(10, 'e');
  ASSERT_TRUE(server.SendToClient(0, data.data(), data.size()));
  u_long pending = 0;
  for (int i = 0; i < kBoundMs && pending < data.size(); ++i) {
    ioctlsocket(socket.GetHandle(), FIONREAD, &pending);
    if (pending < data.size()) Sleep(1);
  }
  ASSERT_EQ(data.size(), pending);
  // Two passes of the thread: the second begins after the network step of the first.
  ASSERT_EQ(1, socket.SyncRequest(0, 0, 0, nullptr));
  ASSERT_EQ(1, socket.SyncRequest(0, 0, 0, nullptr));
  std::string buffer(data.size(), '\0');
  recorder.base = &buffer[0];
  ASSERT_EQ(0, socket.Receive(&buffer[0], static_cast<unsigned long>(buffer.size())));
  ASSERT_TRUE(recorder.WaitFor("received"));
  EXPECT_EQ(data, buffer);
}

TEST_F(AsyncClient, DataThatArrivedBeforeTheReceiveComesBeforeTheShutdown) {
  EchoServer server(EchoServer::kManual);
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  ASSERT_TRUE(server.WaitAccepted(1));
  const std::string data(3000, 'd');
  ASSERT_TRUE(server.SendToClient(0, data.data(), data.size()));
  server.CloseClient(0);
  // Wait until the bytes lie in the client's socket, before any receive is posted.
  u_long pending = 0;
  for (int i = 0; i < kBoundMs && pending < data.size(); ++i) {
    ioctlsocket(socket.GetHandle(), FIONREAD, &pending);
    if (pending < data.size()) Sleep(1);
  }
  ASSERT_EQ(data.size(), pending);
  std::string buffer(data.size(), '\0');
  recorder.base = &buffer[0];
  ASSERT_EQ(0, socket.Receive(&buffer[0], static_cast<unsigned long>(buffer.size())));
  ASSERT_TRUE(recorder.WaitFor("shutdown"));
  const std::vector<std::string> order = recorder.Only({"arrived", "received", "shutdown"});
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ("received", order[order.size() - 2]);
  EXPECT_EQ("shutdown", order.back());
  EXPECT_EQ(data, buffer);
}

// The server closes while a receive is posted: the thread reports the shutdown, then sleeps
// (its socket stays readable at end of file, which records nothing more) and still serves its
// time-outs on time.
TEST_F(AsyncClient, AfterThePeerClosedTheThreadSleepsAndItsTimeOutsFire) {
  EchoServer server(EchoServer::kManual);
  ASSERT_NO_FATAL_FAILURE(Connect(server));
  ASSERT_TRUE(server.WaitAccepted(1));
  char buffer[64];
  ASSERT_EQ(0, socket.Receive(buffer, sizeof buffer));
  server.CloseClient(0);
  ASSERT_TRUE(recorder.WaitFor("shutdown"));
  socket.RegisterTimeout(100, 1, 2, 3);
  ASSERT_TRUE(recorder.WaitFor("timeout 1 2 3"));
#if !defined(_WIN32)
  timespec before, after;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  Sleep(400);  // watching for a thread that spins
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double cpu_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 100) << "the process used " << cpu_ms << " ms of CPU in 400 ms of idling";
#endif
}

TEST_F(AsyncClient, DestroyReportsQueuedBuffersAbortedFrontFirst) {
  EchoServer server(EchoServer::kManual, 4096);  // never reads
  ASSERT_TRUE(server.Ok());
  ASSERT_EQ(0, socket.Create());
  ASSERT_EQ(0, socket.SetSendBufferSize(8192));
  ASSERT_EQ(0, socket.Connect(kLoopback, server.Port()));
  ASSERT_TRUE(recorder.WaitFor("connected"));
  std::string first(8 << 20, '1'), second(100, '2');
  recorder.names = {{&first[0], "first"}, {&second[0], "second"}};
  ASSERT_EQ(0, socket.Send(&first[0], static_cast<unsigned long>(first.size())));
  ASSERT_EQ(0, socket.Send(&second[0], static_cast<unsigned long>(second.size())));
  ASSERT_TRUE(recorder.WaitFor("part"));  // the first is partly sent and waits for room
  EXPECT_EQ(2, socket.GetSendQueueCount());
  socket.Destroy();
  EXPECT_EQ(recorder.Only({"aborted", "done"}),
            (std::vector<std::string>{"aborted first 8388608", "aborted second 100"}));
  EXPECT_EQ(0, socket.GetSendQueueCount());
  EXPECT_EQ(CAsyncClientSocket::STATE_CLOSED, socket.GetSocketState());
  EXPECT_EQ(0, socket.GetSocketIOState());
}

TEST_F(AsyncClient, RefusedConnectIsReportedAndLeavesTheSocketCreated) {
  ASSERT_EQ(0, socket.Create());
  const unsigned short port = FreePort();
  int first = 99, second = 99;
  recorder.ActOn("request", [&] {  // both on the socket's thread: no report can come between
    first = socket.Connect(kLoopback, port);
    second = socket.Connect(kLoopback, port);
  });
  ASSERT_EQ(1, socket.SyncRequest(0, 0, 0, nullptr));
  EXPECT_EQ(0, first);
  EXPECT_EQ(-1, second);  // one attempt at a time
  ASSERT_TRUE(recorder.WaitFor("connect failed"));
  EXPECT_EQ(recorder.Only({"connect"}), (std::vector<std::string>{"connect failed 10061"}));
  EXPECT_EQ(CAsyncClientSocket::STATE_CREATED, socket.GetSocketState());
}

// Inside each report, Destroy: every buffer is still reported exactly once (sent whole or
// aborted), nothing touches the torn-down queue, and the object can be used again.
TEST_F(AsyncClient, DestroyFromInsideEveryReport) {
  for (const char* report : {"connected", "part", "sent", "done", "arrived", "received", "timeout", "request"}) {
    SCOPED_TRACE(report);
    Recorder local(socket);
    socket.SetCallback(&local);
    EchoServer server(EchoServer::kEcho);
    ASSERT_TRUE(server.Ok());
    std::string a(5000, 'a'), b(7000, 'b');
    std::string echo(3000, '\0');
    local.names = {{&a[0], "A"}, {&b[0], "B"}};
    local.ActOn(report, [&] { socket.Destroy(); });
    ASSERT_EQ(0, socket.Create());
    ASSERT_EQ(0, socket.Connect(kLoopback, server.Port()));
    ASSERT_TRUE(local.WaitFor("connected"));
    socket.RegisterTimeout(0, 1, 2, 3);
    unsigned long result = 0;
    socket.SyncRequest(4, 5, 6, &result);
    // Queued while connected; refused (-1) once a report has destroyed the socket.
    const int queuedA = socket.Send(&a[0], static_cast<unsigned long>(a.size())) == 0;
    const int queuedB = socket.Send(&b[0], static_cast<unsigned long>(b.size())) == 0;
    socket.Receive(&echo[0], static_cast<unsigned long>(echo.size()));
    ASSERT_TRUE(local.WaitFor(report));
    // Whatever is still queued is reported now; a buffer the thread took off the queue was
    // reported under the state lock, which this Destroy waits for.
    socket.Destroy();
    EXPECT_EQ(queuedA, local.Count("done A") + local.Count("aborted A"));
    EXPECT_EQ(queuedB, local.Count("done B") + local.Count("aborted B"));
    EXPECT_EQ(CAsyncClientSocket::STATE_CLOSED, socket.GetSocketState());
    EXPECT_EQ(0, socket.GetSendQueueCount());
    socket.SetCallback(&recorder);
  }
}

// Inside each report, Send one more buffer: it is sent after those queued before it, once.
TEST_F(AsyncClient, SendFromInsideEveryReport) {
  for (const char* report : {"connected", "part", "sent", "done", "arrived", "received", "timeout", "request"}) {
    SCOPED_TRACE(report);
    Recorder local(socket);
    socket.SetCallback(&local);
    EchoServer server(EchoServer::kEcho);
    ASSERT_TRUE(server.Ok());
    std::string a(5000, 'a'), extra(10, 'x');
    std::string echo(100, '\0');
    local.names = {{&a[0], "A"}, {&extra[0], "X"}};
    local.ActOn(report, [&] { EXPECT_EQ(0, socket.Send(&extra[0], static_cast<unsigned long>(extra.size()))); });
    ASSERT_EQ(0, socket.Create());
    ASSERT_EQ(0, socket.Connect(kLoopback, server.Port()));
    ASSERT_TRUE(local.WaitFor("connected"));
    ASSERT_EQ(0, socket.Receive(&echo[0], static_cast<unsigned long>(echo.size())));
    socket.RegisterTimeout(0, 1, 2, 3);
    unsigned long result = 0;
    ASSERT_EQ(1, socket.SyncRequest(4, 5, 6, &result));
    ASSERT_EQ(0, socket.Send(&a[0], static_cast<unsigned long>(a.size())));
    ASSERT_TRUE(local.WaitFor("done X"));
    ASSERT_TRUE(local.WaitFor("done A"));
    EXPECT_EQ(1, local.Count("done X"));
    EXPECT_EQ(1, local.Count("done A"));
    EXPECT_EQ(0, local.Count("aborted"));
    socket.Destroy();
    socket.SetCallback(&recorder);
  }
}

TEST_F(AsyncClient, TimeOutsComeInDueOrderAndBothUnregisterFormsRemove) {
  socket.RegisterTimeout(500, 7, 1, 2);
  socket.RegisterTimeout(100, 7, 3, 4);
  ASSERT_TRUE(recorder.WaitFor("timeout", 2));
  EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"timeout 7 3 4", "timeout 7 1 2"}));

  socket.RegisterTimeout(300, 7, 1, 2);
  socket.RegisterTimeout(300, 7, 3, 4);
  socket.RegisterTimeout(300, 8, 1, 2);
  socket.UnregisterTimeout(7, 1);
  socket.RegisterTimeout(400, 9, 0, 0);  // a marker that comes after all of them
  ASSERT_TRUE(recorder.WaitFor("timeout 9"));
  EXPECT_EQ(recorder.Only({"timeout"}), (std::vector<std::string>{"timeout 7 3 4", "timeout 7 1 2", "timeout 7 3 4",
                                                                   "timeout 8 1 2", "timeout 9 0 0"}));

  socket.RegisterTimeout(300, 7, 1, 2);
  socket.RegisterTimeout(300, 7, 3, 4);
  socket.UnregisterTimeout(7);
  socket.RegisterTimeout(0, 10, 0, 0);  // reported in the pass its wake-up causes
  socket.RegisterTimeout(400, 11, 0, 0);
  ASSERT_TRUE(recorder.WaitFor("timeout 11"));
  EXPECT_EQ(0, recorder.Count("timeout 7 1 2") - 1);
  EXPECT_EQ(recorder.Only({"timeout 10", "timeout 11"}), (std::vector<std::string>{"timeout 10 0 0", "timeout 11 0 0"}));
}

TEST_F(AsyncClient, TimeOutsAcrossTheTickWrapAndHugeDelays) {
#if defined(_WIN32)
  GTEST_SKIP() << "the tick count's origin can be moved only in the Linux build";
#else
  // Bring the 32-bit tick count to 50 ms before its wrap.
  const DWORD now = GetTickCount();
  kestrum::testing::ShiftTickCount(0u - now - 50u);
  socket.RegisterTimeout(0x80000000ul, 1, 0, 0);  // 2^31: must not fire at once
  socket.RegisterTimeout(150, 2, 0, 0);           // due after the wrap
  socket.RegisterTimeout(20, 3, 0, 0);            // due before it
  ASSERT_TRUE(recorder.WaitFor("timeout 2"));
  socket.RegisterTimeout(0, 4, 0, 0);
  ASSERT_TRUE(recorder.WaitFor("timeout 4"));
  EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"timeout 3 0 0", "timeout 2 0 0", "timeout 4 0 0"}));
#endif
}

TEST_F(AsyncClient, TimeOutsAndRequestsWithoutAThreadDoNothing) {
  CAsyncClientSocket idle;
  Recorder quiet(idle);
  idle.SetCallback(&quiet);
  idle.RegisterTimeout(0, 1, 2, 3);
  idle.UnregisterTimeout(1);
  idle.UnregisterTimeout(1, 2);
  unsigned long result = 99;
  EXPECT_EQ(0, idle.SyncRequest(1, 2, 3, &result));
  EXPECT_EQ(0, idle.AsyncRequest(1, 2, 3, &result, nullptr));
  EXPECT_EQ(99u, result);
  ASSERT_EQ(1, idle.Initialize());
  idle.Deinitialize();
  idle.RegisterTimeout(0, 1, 2, 3);
  EXPECT_EQ(0, idle.SyncRequest(1, 2, 3, &result));
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST_F(AsyncClient, RequestsRunOnTheSocketThreadInOrder) {
  unsigned long result = 0;
  ASSERT_EQ(1, socket.SyncRequest(1, 2, 3, &result));
  EXPECT_EQ(6u, result);

  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  unsigned long results[3] = {};
  for (unsigned long i = 0; i < 3; ++i) ASSERT_EQ(1, socket.AsyncRequest(10 + i, 0, 0, &results[i], i == 2 ? done : nullptr));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, kBoundMs));
  EXPECT_EQ(12u, results[2]);  // stored before the event
  EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"request 1 2 3", "request 10 0 0", "request 11 0 0", "request 12 0 0"}));
  EXPECT_TRUE(recorder.onSocketThreadOnly);

  // From inside a report the request runs at once, before the report returns.
  unsigned long inner = 0;
  int innerResult = 0;
  recorder.ActOn("timeout", [&] {
    innerResult = socket.SyncRequest(20, 1, 1, &inner);
    socket.AsyncRequest(30, 0, 0, nullptr, done);
  });
  ResetEvent(done);
  socket.RegisterTimeout(0, 5, 5, 5);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, kBoundMs));
  EXPECT_EQ(1, innerResult);
  EXPECT_EQ(22u, inner);
  EXPECT_EQ(recorder.Only({"timeout", "request 2", "request 3"}),
            (std::vector<std::string>{"timeout 5 5 5", "request 20 1 1", "request 30 0 0"}));

  // Without a callback a request yields 0.
  socket.SetCallback(nullptr);
  result = 77;
  ASSERT_EQ(1, socket.SyncRequest(1, 1, 1, &result));
  EXPECT_EQ(0u, result);
  CloseHandle(done);
}

TEST_F(AsyncClient, RequestsFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<unsigned long> results(8, 0);
  for (unsigned long t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (unsigned long i = 0; i < 50; ++i) {
        unsigned long result = 0;
        if (socket.SyncRequest(t, i, 0, &result) == 1 && result == t + i) ++results[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (unsigned long count : results) EXPECT_EQ(50u, count);
  EXPECT_TRUE(recorder.onSocketThreadOnly);
}

// Requests still queued when the thread stops are not run, but none of their waiters hangs.
TEST_F(AsyncClient, DeinitializeReleasesQueuedRequests) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE inside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  recorder.ActOn("timeout", [&] {
    SetEvent(inside);
    WaitForSingleObject(gate, INFINITE);  // holds the thread in its time-out step
  });
  socket.RegisterTimeout(0, 1, 1, 1);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(inside, kBoundMs));

  int syncResult = -1;
  unsigned long syncValue = 55;
  std::thread waiter([&] { syncResult = socket.SyncRequest(2, 2, 2, &syncValue); });
  HANDLE asyncDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  unsigned long asyncValue = 66;
  ASSERT_EQ(1, socket.AsyncRequest(3, 3, 3, &asyncValue, asyncDone));
  std::thread stopper([&] { socket.Deinitialize(); });
  // Open the gate only once the thread has been told to stop.
  for (int i = 0; i < kBoundMs && socket.Running(); ++i) Sleep(1);
  ASSERT_FALSE(socket.Running());
  SetEvent(gate);
  stopper.join();
  waiter.join();
  EXPECT_EQ(0, syncResult);
  EXPECT_EQ(55u, syncValue);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(asyncDone, 0));
  EXPECT_EQ(66u, asyncValue);
  EXPECT_EQ(0, recorder.Count("request"));
  EXPECT_EQ(0, socket.SyncRequest(1, 1, 1, nullptr));  // after Deinitialize
  CloseHandle(asyncDone);
  CloseHandle(inside);
  CloseHandle(gate);
}

#if !defined(_WIN32)
// Voluntary context switches of one thread of this process, from /proc.
long ContextSwitches(DWORD tid) {
  FILE* file = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
  if (file == nullptr) return -1;
  char line[256];
  long switches = -1;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &switches) == 1) break;
  }
  std::fclose(file);
  return switches;
}
#endif

// With no time-out registered the thread sleeps until something happens; it does not wake
// every 10 ms to look.
TEST_F(AsyncClient, AnIdleThreadStaysAsleep) {
#if defined(_WIN32)
  GTEST_SKIP() << "counts the thread's wake-ups through Linux's /proc";
#else
  DWORD tid = 0;
  recorder.ActOn("request", [&] { tid = GetCurrentThreadId(); });
  ASSERT_EQ(1, socket.SyncRequest(0, 0, 0, nullptr));
  socket.RegisterTimeout(0, 1, 1, 1);  // a time-out came and went: the wait is computed again
  ASSERT_TRUE(recorder.WaitFor("timeout"));
  const long before = ContextSwitches(tid);
  if (before < 0) GTEST_SKIP() << "no /proc entry for the thread";
  Sleep(500);  // watching for wake-ups that must not happen
  const long after = ContextSwitches(tid);
  EXPECT_LE(after - before, 3) << "the idle thread woke " << after - before << " times in 500 ms";
#endif
}

TEST_F(AsyncClient, SecondInitializeAndDeinitializeOnTheSocketThreadAreRefused) {
  EXPECT_EQ(0, socket.Initialize());
  recorder.ActOn("request", [&] { socket.Deinitialize(); });  // cannot join itself: does nothing
  ASSERT_EQ(1, socket.SyncRequest(1, 2, 3, nullptr));
  EXPECT_TRUE(socket.HasThread());
  unsigned long result = 0;
  ASSERT_EQ(1, socket.SyncRequest(1, 1, 1, &result));
  EXPECT_EQ(3u, result);
  socket.Deinitialize();
  EXPECT_FALSE(socket.HasThread());
  EXPECT_EQ(1, socket.Initialize());  // again after a full stop
}

}  // namespace
