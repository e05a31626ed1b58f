// Routing the library's trace: to an application's callback, back to the debugger output, or
// nowhere; and the library's version as the headers and the loaded library tell it.
#include "engine/trace_output.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/version.h"
#include "gtest/gtest.h"
#include "net/debug_trace.h"
#include "platform/test_hooks.h"

namespace {

struct Texts {
  std::mutex mu;
  std::vector<std::string> texts;
  void Add(const char* text) {
    std::lock_guard<std::mutex> lock(mu);
    texts.push_back(text);
  }
};

void Collect(const char* text, void* user) { static_cast<Texts*>(user)->Add(text); }

// The debugger output itself is caught with the platform's test hook, so that a text that goes
// there instead of the callback (or despite silence) is seen.
class TraceOutput : public ::testing::Test {
 protected:
  void SetUp() override { kestrum::testing::SetDebugOutputSink(&Collect, &m_debugger); }
  void TearDown() override {
    RMSetTraceCallback(nullptr, nullptr);
    kestrum::testing::SetDebugOutputSink(nullptr, nullptr);
  }

  Texts m_debugger;
};

TEST_F(TraceOutput, RoutesToTheCallbackThenSilencesThenRestoresTheDebuggerOutput) {
  Texts application;
  RMSetTraceCallback(&Collect, &application);
  DebugTrace("SyncGroupId: %d, GroupId: %d\n", 0, 0);
  RMSilenceTrace();
  DebugTrace("dropped\n");
  RMSetTraceCallback(nullptr, nullptr);
  DebugTrace("to the debugger\n");

  EXPECT_EQ(application.texts, (std::vector<std::string>{"SyncGroupId: 0, GroupId: 0\n"}));
  EXPECT_EQ(m_debugger.texts, (std::vector<std::string>{"to the debugger\n"}));
}

// The user pointer comes back as given, and the formatted text is cut as it is for the debugger.
TEST_F(TraceOutput, TheCallbackGetsTheUserPointerAndTheCutText) {
  struct Seen {
    void* user = nullptr;
    std::string text;
  } seen;
  RMSetTraceCallback([](const char* text, void* user) {
    static_cast<Seen*>(user)->user = user;
    static_cast<Seen*>(user)->text = text;
  }, &seen);
  DebugTrace("%s", std::string(2000, 'x').c_str());
  EXPECT_EQ(seen.user, &seen);
  EXPECT_EQ(seen.text, std::string(511, 'x'));
  EXPECT_TRUE(m_debugger.texts.empty());
}

// Many threads trace while the callback is swapped. Each callback's user data is retired once
// the swap away from it returns: a call that still reaches it afterwards (a stale callback, or
// one still running) would write into retired data.
TEST_F(TraceOutput, NoCallAfterTheSwapAwayFromItReturns) {
  struct Slot {
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
  };
  constexpr int kSlots = 200;
  std::vector<Slot> slots(kSlots);
  const RMTraceCallback count = [](const char*, void* user) {
    Slot* slot = static_cast<Slot*>(user);
    if (slot->retired.load()) slot->lateCalls.fetch_add(1);
    slot->calls.fetch_add(1);
  };

  std::atomic<bool> stop{false};
  std::atomic<long> traced{0};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 4; ++t) {
    tracers.emplace_back([&] {
      while (!stop.load()) {
        DebugTrace("trace %d\n", 1);
        traced.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kSlots; ++i) {
    RMSetTraceCallback(count, &slots[i]);
    // Let some traces through each callback before swapping it away.
    const long before = traced.load();
    while (traced.load() < before + 20) std::this_thread::yield();
    if (i % 2 == 0) {
      RMSilenceTrace();
    } else {
      RMSetTraceCallback(nullptr, nullptr);
    }
    slots[i].retired.store(true);
  }
  stop.store(true);
  for (std::thread& tracer : tracers) tracer.join();

  int calls = 0;
  for (const Slot& slot : slots) {
    EXPECT_EQ(slot.lateCalls.load(), 0);
    calls += slot.calls.load();
  }
  EXPECT_GT(calls, 0);
}

TEST(LibraryVersion, TheLoadedLibraryTellsTheVersionOfItsHeaders) {
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", KESTRUM_VERSION_MAJOR,
                KESTRUM_VERSION_MINOR, KESTRUM_VERSION_PATCH);
  EXPECT_STREQ(KESTRUM_VERSION_STRING, expected);
  EXPECT_STREQ(RMGetVersionString(), KESTRUM_VERSION_STRING);
  EXPECT_EQ(RMGetVersion(), static_cast<unsigned long>(KESTRUM_VERSION_NUMBER));
  EXPECT_EQ(RMGetVersion() >> 16, static_cast<unsigned long>(KESTRUM_VERSION_MAJOR));
  EXPECT_EQ((RMGetVersion() >> 8) & 0xff, static_cast<unsigned long>(KESTRUM_VERSION_MINOR));
}

}  // namespace
