// CHostNameResolver. Dotted addresses need no lookup and are tested anywhere; names are looked
// up only inside a namespace whose hosts file and DNS stub the test controls (a child process of
// this program, ResolverInNamespace.*), so that no query leaves the machine.
#include "client/host_name_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/client/name_service_sandbox.h"
#include "tests/support/wine.h"

namespace {

constexpr DWORD kPromptMs = 10000;  // what should happen promptly, on a loaded machine
constexpr DWORD kQuietMs = 500;     // how long to watch for what must not happen
constexpr char kChildMarker[] = "KESTRUM_RESOLVER_IN_NAMESPACE";

std::string Dotted(unsigned long address) {
  const uint32_t host = ntohl(static_cast<uint32_t>(address));
  return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
         std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255);
}

// Records each report as one line ("ok 10.1.2.3", "timeout", "failed 11001"). Reports arrive
// on the resolver's thread; the test thread waits for them one by one. Guarded by m_mu.
class Recorder : public CHostNameResolver::ICallback {
 public:
  void OnResolveSuccessful(unsigned long address) override { Add("ok " + Dotted(address)); }
  void OnResolveTimeout() override { Add("timeout"); }
  void OnResolveFailed(int error) override { Add("failed " + std::to_string(error)); }

  // Waits for the next report not yet waited for; false when none came within the bound.
  bool Wait(DWORD milliseconds = kPromptMs) {
    std::unique_lock<std::mutex> lock(m_mu);
    if (!m_added.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return m_reports.size() > m_waited; })) {
      return false;
    }
    ++m_waited;
    return true;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_reports;
  }

 protected:
  virtual void Add(const std::string& report) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_reports.push_back(report);
    m_added.notify_all();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_added;
  std::vector<std::string> m_reports;
  size_t m_waited = 0;
};

using Reports = std::vector<std::string>;

TEST(HostNameResolver, DottedAddressIsAnsweredAtOnceWithoutALookup) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  ASSERT_EQ(1, resolver.Resolve(&recorder, "10.1.2.3", 1000));
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ(Reports{"ok 10.1.2.3"}, recorder.Reports());
  EXPECT_EQ(htonl(0x0A010203), CHostNameResolver::Resolve("10.1.2.3", 0));
  EXPECT_EQ(htonl(0x7F000001), CHostNameResolver::Resolve("127.0.0.1", INFINITE));
}

TEST(HostNameResolver, WideFormsAndNullNamesAreRefused) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  EXPECT_EQ(0, resolver.Resolve(&recorder, L"10.1.2.3", 1000));
  EXPECT_EQ(0, resolver.Resolve(&recorder, static_cast<const char*>(nullptr), 1000));
  EXPECT_EQ(INADDR_NONE, CHostNameResolver::Resolve(L"10.1.2.3", 1000));
  EXPECT_EQ(INADDR_NONE, CHostNameResolver::Resolve(static_cast<const char*>(nullptr), 1000));
  EXPECT_FALSE(recorder.Wait(kQuietMs));
}

TEST(HostNameResolver, UseBeforeCreateAndAfterShutdownIsRefused) {
  CHostNameResolver resolver;
  Recorder recorder;
  EXPECT_EQ(0, resolver.Resolve(&recorder, "10.1.2.3", 1000));
  resolver.Cancel();
  resolver.Shutdown();
  ASSERT_EQ(1, resolver.Create());
  EXPECT_EQ(1, resolver.Create());  // already started: nothing more
  resolver.Shutdown();
  resolver.Shutdown();
  EXPECT_EQ(0, resolver.Resolve(&recorder, "10.1.2.3", 1000));
  EXPECT_FALSE(recorder.Wait(kQuietMs));
  // And it can start again.
  ASSERT_EQ(1, resolver.Create());
  ASSERT_EQ(1, resolver.Resolve(&recorder, "10.9.9.9", 1000));
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ(Reports{"ok 10.9.9.9"}, recorder.Reports());
}

TEST(HostNameResolver, RequestsMadeBeforeTheThreadTakesThemUpAreServedAsOne) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder first, second;
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(1, resolver.Resolve(&first, "10.0.0.1", 1000));
    ASSERT_EQ(1, resolver.Resolve(&second, "10.0.0.2", 1000));
    ASSERT_TRUE(second.Wait());
  }
  // Round by round the first request was either answered before the second came, or replaced
  // by it; the second was answered exactly once each time.
  EXPECT_EQ(Reports(50, "ok 10.0.0.2"), second.Reports());
  EXPECT_FALSE(second.Wait(kQuietMs));
  for (const std::string& report : first.Reports()) EXPECT_EQ("ok 10.0.0.1", report);
}

// Asks again from inside each report until `left` runs out, then shuts the resolver down from
// inside the last report.
class Chain : public Recorder {
 public:
  Chain(CHostNameResolver& resolver, int left) : m_resolver(resolver), m_left(left) {}

 protected:
  void Add(const std::string& report) override {
    if (--m_left > 0) {
      m_resolver.Resolve(this, "10.0.0.3", 1000);
    } else {
      m_resolver.Shutdown();
    }
    Recorder::Add(report);
  }

 private:
  CHostNameResolver& m_resolver;
  int m_left;
};

TEST(HostNameResolver, CallbackMayResolveAgainAndShutDownFromInsideAReport) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Chain chain(resolver, 3);
  ASSERT_EQ(1, resolver.Resolve(&chain, "10.0.0.3", 1000));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(chain.Wait());
  EXPECT_EQ(Reports(3, "ok 10.0.0.3"), chain.Reports());
  EXPECT_EQ(0, resolver.Resolve(&chain, "10.0.0.3", 1000));  // shut down
  resolver.Shutdown();                                         // joins the thread
  ASSERT_EQ(1, resolver.Create());
  EXPECT_EQ(1, resolver.Resolve(nullptr, "10.0.0.4", 1000));  // no callback: nothing to tell
}

TEST(HostNameResolver, LookupThatCannotStartIsReportedAsAFailure) {
  if (kestrum::test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine may start a lookup without Windows Sockets; a real lookup must not run";
  }
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  int started = 0;
  while (WSACleanup() == 0) ++started;
  const int accepted = resolver.Resolve(&recorder, "name.invalid", 1000);
  const bool reported = recorder.Wait();
  const unsigned long blocking = CHostNameResolver::Resolve("name.invalid", 1000);
  WSADATA data;
  for (int i = 0; i < started; ++i) WSAStartup(MAKEWORD(2, 2), &data);
  EXPECT_EQ(1, accepted);
  ASSERT_TRUE(reported);
  EXPECT_EQ(Reports{"failed " + std::to_string(WSANOTINITIALISED)}, recorder.Reports());
  EXPECT_EQ(INADDR_NONE, blocking);
}

// ---- Names, inside a namespace of their own ---------------------------------------------------

constexpr char kHostsFile[] =
    "127.0.0.1 localhost\n"
    "10.77.0.1 alpha.kestrum.test alpha\n"
    "10.77.0.2 beta.kestrum.test\n"
    "10.77.0.3 gamma.kestrum.test\n"
    "10.77.0.4 gamma.kestrum.test\n";

TEST(HostNameResolver, NamesFromAHostsFileAndADnsStubInANamespace) {
  const std::string reason = kestrum::test::NameServiceSandboxUnavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::string output;
  const int status = kestrum::test::RunInNameServiceSandbox(kHostsFile, "ResolverInNamespace.*", kChildMarker, &output);
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 9 tests")) << output;
}

// The child's cases: registered only in the child, so that a plain run does not list them.
class ResolverInNamespace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_stub.Ok()) << "cannot bind the DNS stub to 127.0.0.1:53"; }
  kestrum::test::DnsStub m_stub;
};

void HostsFileNamesResolve(kestrum::test::DnsStub& stub) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  ASSERT_EQ(1, resolver.Resolve(&recorder, "alpha.kestrum.test", 5000));
  ASSERT_TRUE(recorder.Wait());
  ASSERT_EQ(1, resolver.Resolve(&recorder, "alpha", 5000));  // an alias
  ASSERT_TRUE(recorder.Wait());
  ASSERT_EQ(1, resolver.Resolve(&recorder, "gamma.kestrum.test", 5000));  // the first address
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ((Reports{"ok 10.77.0.1", "ok 10.77.0.1", "ok 10.77.0.3"}), recorder.Reports());
  EXPECT_EQ(htonl(0x0A4D0002), CHostNameResolver::Resolve("beta.kestrum.test", 5000));
  EXPECT_EQ(0, stub.Queries());  // the hosts file answered
}

void UnknownNameFailsThroughDns(kestrum::test::DnsStub& stub) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  ASSERT_EQ(1, resolver.Resolve(&recorder, "missing.kestrum.test.", 5000));
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ(Reports{"failed 11001"}, recorder.Reports());
  EXPECT_GE(stub.Queries(), 1);
  EXPECT_EQ(INADDR_NONE, CHostNameResolver::Resolve("missing.kestrum.test.", 5000));
}

void SlowLookupTimesOutOnceAndItsLateAnswerIsIgnored(kestrum::test::DnsStub& stub) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  ASSERT_EQ(1, resolver.Resolve(&recorder, "slow.kestrum.test.", 200));
  ASSERT_TRUE(recorder.Wait());
  ASSERT_TRUE(stub.WaitForQueries(1, kPromptMs));
  stub.ReleaseHeld("10.77.0.9");  // the late answer
  EXPECT_FALSE(recorder.Wait(kQuietMs));
  EXPECT_EQ(Reports{"timeout"}, recorder.Reports());
  // The resolver is idle again and answers the next request.
  ASSERT_EQ(1, resolver.Resolve(&recorder, "beta.kestrum.test", 5000));
  ASSERT_TRUE(recorder.Wait());
  EXPECT_EQ((Reports{"timeout", "ok 10.77.0.2"}), recorder.Reports());

  EXPECT_EQ(INADDR_NONE, CHostNameResolver::Resolve("slow2.kestrum.test.", 200));
  stub.ReleaseHeld("10.77.0.9");
}

void CancelGivesNoReport(kestrum::test::DnsStub& stub) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  const int before = stub.Queries();
  // A short time-out whose tick may come before the cancel is taken up: it must stay silent.
  ASSERT_EQ(1, resolver.Resolve(&recorder, "slow3.kestrum.test.", 20));
  ASSERT_TRUE(stub.WaitForQueries(before + 1, kPromptMs));
  resolver.Cancel();
  // On a slow run the time-out may have been reported before the cancel; after it, nothing.
  const Reports atCancel = recorder.Reports();
  EXPECT_TRUE(atCancel.empty() || atCancel == Reports{"timeout"});
  for (size_t i = 0; i < atCancel.size(); ++i) ASSERT_TRUE(recorder.Wait(0));
  stub.ReleaseHeld("10.77.0.9");
  EXPECT_FALSE(recorder.Wait(kQuietMs));
  EXPECT_EQ(atCancel, recorder.Reports());
}

void NewRequestReplacesALookupInProgress(kestrum::test::DnsStub& stub) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder first, second;
  const int before = stub.Queries();
  ASSERT_EQ(1, resolver.Resolve(&first, "slow4.kestrum.test.", 5000));
  ASSERT_TRUE(stub.WaitForQueries(before + 1, kPromptMs));
  ASSERT_EQ(1, resolver.Resolve(&second, "alpha.kestrum.test", 5000));
  ASSERT_TRUE(second.Wait());
  stub.ReleaseHeld("10.77.0.9");
  EXPECT_FALSE(first.Wait(kQuietMs));
  EXPECT_TRUE(first.Reports().empty());
  EXPECT_EQ(Reports{"ok 10.77.0.1"}, second.Reports());
}

void ShutdownDuringALookupReportsNothing(kestrum::test::DnsStub& stub) {
  Recorder recorder;
  {
    CHostNameResolver resolver;
    ASSERT_EQ(1, resolver.Create());
    const int before = stub.Queries();
    ASSERT_EQ(1, resolver.Resolve(&recorder, "slow5.kestrum.test.", 5000));
    ASSERT_TRUE(stub.WaitForQueries(before + 1, kPromptMs));
  }  // destroyed with the lookup in progress
  stub.ReleaseHeld("10.77.0.9");
  EXPECT_FALSE(recorder.Wait(kQuietMs));
  EXPECT_TRUE(recorder.Reports().empty());
}

// Lookups that were given up run on until the system resolver gives up too (5 s here); they
// must not hold back the lookups that come after them, on this resolver or another.
void GivenUpLookupsHoldBackNoOther(kestrum::test::DnsStub& stub) {
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  Recorder recorder;
  const int before = stub.Queries();
  for (int i = 0; i < 4; ++i) {
    const std::string name = "slow" + std::to_string(10 + i) + ".kestrum.test.";
    ASSERT_EQ(1, resolver.Resolve(&recorder, name.c_str(), 200));
    ASSERT_TRUE(recorder.Wait());
  }
  ASSERT_TRUE(stub.WaitForQueries(before + 4, kPromptMs));
  // Well within the 5 s for which the four lookups above go on.
  constexpr DWORD kOnTimeMs = 3000;
  ASSERT_EQ(1, resolver.Resolve(&recorder, "localhost", kOnTimeMs));
  ASSERT_TRUE(recorder.Wait());
  CHostNameResolver another;
  ASSERT_EQ(1, another.Create());
  ASSERT_EQ(1, another.Resolve(&recorder, "localhost", kOnTimeMs));
  ASSERT_TRUE(recorder.Wait());
  stub.ReleaseHeld("10.77.0.9");
  EXPECT_EQ((Reports{"timeout", "timeout", "timeout", "timeout", "ok 127.0.0.1", "ok 127.0.0.1"}),
            recorder.Reports());
}

// A name of the hosts file is answered at once, even while every lookup thread waits on a name
// server that does not answer.
void HostsFileNameNeedsNoLookupThread(kestrum::test::DnsStub& stub) {
  Recorder slowRecorder, recorder;
  std::vector<std::unique_ptr<CHostNameResolver>> slow;
  const int before = stub.Queries();
  for (int i = 0; i < 4; ++i) {  // as many as the live lookups the platform runs at once
    slow.push_back(std::make_unique<CHostNameResolver>());
    ASSERT_EQ(1, slow.back()->Create());
    const std::string name = "slow" + std::to_string(20 + i) + ".kestrum.test.";
    ASSERT_EQ(1, slow.back()->Resolve(&slowRecorder, name.c_str(), 5000));
  }
  ASSERT_TRUE(stub.WaitForQueries(before + 4, kPromptMs));
  CHostNameResolver resolver;
  ASSERT_EQ(1, resolver.Create());
  ASSERT_EQ(1, resolver.Resolve(&recorder, "beta.kestrum.test", 3000));  // well within their 5 s
  ASSERT_TRUE(recorder.Wait());
  stub.ReleaseHeld("10.77.0.9");
  EXPECT_EQ(Reports{"ok 10.77.0.2"}, recorder.Reports());
}

// The platform call itself: Winsock's error numbers, the entry with its aliases.
void AsyncLookupReportsResolverErrors(kestrum::test::DnsStub&) {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.lpszClassName = "KestrumLookupChild";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(0, "KestrumLookupChild", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, window);
  alignas(8) char buffer[MAXGETHOSTSTRUCT];
  MSG message;
  ASSERT_NE(nullptr, WSAAsyncGetHostByName(window, WM_USER, "missing.kestrum.test.", buffer, sizeof buffer));
  ASSERT_GT(GetMessageA(&message, window, 0, 0), 0);
  EXPECT_EQ(WSAHOST_NOT_FOUND, WSAGETASYNCERROR(message.lParam));
  // A name the hosts file answers is looked up at once, yet still reported by its message.
  const HANDLE request = WSAAsyncGetHostByName(window, WM_USER, "alpha", buffer, sizeof buffer);
  ASSERT_NE(nullptr, request);
  ASSERT_GT(GetMessageA(&message, window, 0, 0), 0);
  EXPECT_EQ(static_cast<UINT>(WM_USER), message.message);
  EXPECT_EQ(reinterpret_cast<WPARAM>(request), message.wParam);
  ASSERT_EQ(0, WSAGETASYNCERROR(message.lParam));
  const hostent* host = reinterpret_cast<const hostent*>(buffer);
  EXPECT_STREQ("alpha.kestrum.test", host->h_name);
  ASSERT_NE(nullptr, host->h_aliases[0]);
  EXPECT_STREQ("alpha", host->h_aliases[0]);
  DestroyWindow(window);
}

const bool kChildCasesRegistered = [] {
  if (std::getenv(kChildMarker) == nullptr) return false;
  using Case = void (*)(kestrum::test::DnsStub&);
  const std::pair<const char*, Case> cases[] = {
      {"HostsFileNamesResolve", HostsFileNamesResolve},
      {"UnknownNameFailsThroughDns", UnknownNameFailsThroughDns},
      {"SlowLookupTimesOutOnceAndItsLateAnswerIsIgnored", SlowLookupTimesOutOnceAndItsLateAnswerIsIgnored},
      {"CancelGivesNoReport", CancelGivesNoReport},
      {"NewRequestReplacesALookupInProgress", NewRequestReplacesALookupInProgress},
      {"ShutdownDuringALookupReportsNothing", ShutdownDuringALookupReportsNothing},
      {"GivenUpLookupsHoldBackNoOther", GivenUpLookupsHoldBackNoOther},
      {"AsyncLookupReportsResolverErrors", AsyncLookupReportsResolverErrors},
      {"HostsFileNameNeedsNoLookupThread", HostsFileNameNeedsNoLookupThread},
  };
  for (const auto& entry : cases) {
    const Case run = entry.second;
    ::testing::RegisterTest("ResolverInNamespace", entry.first, nullptr, nullptr, __FILE__, __LINE__,
                            [run]() -> ResolverInNamespace* {
                              class Body : public ResolverInNamespace {
                               public:
                                explicit Body(Case body) : m_body(body) {}
                                void TestBody() override { m_body(m_stub); }
                                Case m_body;
                              };
                              return new Body(run);
                            });
  }
  return true;
}();

}  // namespace
