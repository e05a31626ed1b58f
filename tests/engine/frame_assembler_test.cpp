// The frame assembler driven directly as a receiver's callback: frames joined from fragments,
// incomplete frames reported when the next one starts, frames that touch a loss or overflow
// the buffer dropped, the stream start passed on with the assembler's own context.
#include "engine/frame_assembler.h"

#include <climits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/engine/receiver_test_support.h"

namespace kestrum::rxtest {
namespace {

constexpr unsigned long kAssemblerContext = 0xC0FFEE;
constexpr unsigned long kReceiverContext = 77;

// One call of the receiver into the assembler.
struct Step {
  enum Kind { kData, kLost, kStart } kind;
  size_t length = 0;
  int first = 0, last = 0;
};
Step D(size_t length, int first, int last) { return Step{Step::kData, length, first, last}; }
Step Lost() { return Step{Step::kLost}; }
Step Start() { return Step{Step::kStart}; }

// What the application should see: 'F' frame or 'I' incomplete with the indices of the
// data steps whose bytes it holds, 'S' a stream start.
struct Expected {
  char kind;
  std::vector<int> steps;
};

struct Case {
  const char* name;
  unsigned long maxFrame;
  std::vector<Step> steps;
  std::vector<Expected> expected;
};

class AssemblerCases : public ::testing::TestWithParam<Case> {};

TEST_P(AssemblerCases, DeliversExactlyTheWholeFrames) {
  const Case& c = GetParam();
  FrameRecorder app;
  IFrameAssembler* assembler = RMCreateFrameAssembler(c.maxFrame, &app, kAssemblerContext);
  ASSERT_NE(assembler, nullptr);
  IReliableMulticastReceiver::ICallback* callback = assembler->GetCallback();
  ASSERT_NE(callback, nullptr);

  std::vector<Bytes> sent;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    sent.push_back(Pattern(s.length, static_cast<uint32_t>(i + 1)));
    switch (s.kind) {
      case Step::kData:
        callback->OnData(sent.back().data(), static_cast<unsigned short>(s.length),
                         kReceiverContext, s.first, s.last);
        break;
      case Step::kLost:
        callback->OnDataLost(3, 1, kReceiverContext);
        break;
      case Step::kStart:
        callback->OnStreamStart(4242, kReceiverContext);
        break;
    }
  }

  const std::vector<FrameEvent> events = app.Events();
  ASSERT_EQ(events.size(), c.expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const Expected& want = c.expected[i];
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(events[i].context, kAssemblerContext);
    if (want.kind == 'S') {
      EXPECT_EQ(events[i].kind, FrameEvent::kStart);
      EXPECT_EQ(events[i].value, 4242u);
      continue;
    }
    EXPECT_EQ(events[i].kind, want.kind == 'F' ? FrameEvent::kFrame : FrameEvent::kIncomplete);
    Bytes joined;
    for (int step : want.steps) joined.insert(joined.end(), sent[step].begin(), sent[step].end());
    EXPECT_EQ(events[i].bytes, joined);
  }
  assembler->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AssemblerCases,
    ::testing::Values(
        Case{"three_fragments_one_frame", 1000, {D(100, 1, 0), D(200, 0, 0), D(50, 0, 1)}, {{'F', {0, 1, 2}}}},
        Case{"new_first_reports_the_unfinished_frame",
             1000,
             {D(100, 1, 0), D(30, 1, 1)},
             {{'I', {0}}, {'F', {1}}}},
        Case{"continuation_while_idle_is_ignored", 1000, {D(50, 0, 0), D(20, 0, 1)}, {}},
        Case{"overflow_drops_the_frame_and_its_rest",
             300,
             {D(200, 1, 0), D(200, 0, 1), D(10, 1, 1)},
             {{'F', {2}}}},
        Case{"frame_of_exactly_the_buffer_size", 300, {D(100, 1, 0), D(200, 0, 1)}, {{'F', {0, 1}}}},
        Case{"loss_drops_the_frame_under_way_silently",
             1000,
             {D(100, 1, 0), Lost(), D(50, 0, 1), D(20, 1, 1)},
             {{'F', {3}}}},
        Case{"loss_while_idle_changes_nothing", 1000, {Lost(), D(20, 1, 1)}, {{'F', {1}}}},
        Case{"stream_start_drops_the_partial_frame",
             1000,
             {D(100, 1, 0), Start(), D(30, 0, 1), D(40, 1, 0), D(5, 0, 1)},
             {{'S', {}}, {'F', {3, 4}}}},
        Case{"whole_frames_back_to_back",
             1000,
             {D(1, 1, 1), D(2, 1, 1), D(3, 1, 0), D(4, 0, 1)},
             {{'F', {0}}, {'F', {1}}, {'F', {2, 3}}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FrameAssembler, WithoutAnApplicationNothingIsCollected) {
  IFrameAssembler* assembler = RMCreateFrameAssembler(100, nullptr, 1);
  ASSERT_NE(assembler, nullptr);
  IReliableMulticastReceiver::ICallback* callback = assembler->GetCallback();
  const Bytes data = Pattern(60, 1);
  callback->OnStreamStart(1, 0);
  callback->OnData(data.data(), 60, 0, 1, 0);
  callback->OnData(data.data(), 60, 0, 0, 1);  // would overflow a collected frame
  callback->OnDataLost(0, 0, 0);
  assembler->Release();
}

TEST(FrameAssembler, SizeBeyondAFrameLengthIsRefused) {
  FrameRecorder app;
  EXPECT_EQ(RMCreateFrameAssembler(static_cast<unsigned long>(INT_MAX) + 1ul, &app, 0), nullptr);
  EXPECT_EQ(RMCreateFrameAssembler(ULONG_MAX, &app, 0), nullptr);
}

}  // namespace
}  // namespace kestrum::rxtest
