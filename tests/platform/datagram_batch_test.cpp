// The batch calls keep the single calls' results: partial batches, datagrams too long for their
// buffer, and the socket's network events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/datagram_batch.h"
#include "tests/support/loopback.h"
#include "tests/support/test_thread.h"

using namespace kestrum::test;

namespace {

class DatagramBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = BoundUdp();
    sender_ = BoundUdp();
    event_ = WSACreateEvent();
    ASSERT_NE(INVALID_SOCKET, receiver_);
    ASSERT_NE(INVALID_SOCKET, sender_);
    ASSERT_NE(WSA_INVALID_EVENT, event_);
    ASSERT_EQ(0, WSAEventSelect(receiver_, event_, FD_READ));
    storage_.assign(kSlots, std::string(kRoom, '\0'));
    for (int i = 0; i < kSlots; ++i) slots_[i] = {&storage_[i][0], kRoom, 0, -1, {}};
  }
  void TearDown() override {
    closesocket(receiver_);
    closesocket(sender_);
    WSACloseEvent(event_);
  }

  // Sends the texts to the receiver, one datagram each, in one batch call; a text with a split
  // position goes as two parts, its bytes before and from that position, and with a tail length
  // too as three, its last bytes the third.
  int SendBatch(std::vector<std::string>& texts, const std::vector<size_t>& splits = {},
                const std::vector<size_t>& tails = {}) {
    _DATAGRAM batch[kSlots];
    const size_t count = texts.size() < kSlots ? texts.size() : size_t{kSlots};  // the rest is for the next call
    for (size_t i = 0; i < count; ++i) {
      batch[i] = {&texts[i][0], static_cast<unsigned long>(texts[i].size()), 0, 0, LocalName(receiver_)};
      if (i < splits.size()) {
        const size_t tail = i < tails.size() ? tails[i] : 0;
        batch[i].len = static_cast<unsigned long>(splits[i]);
        batch[i].rest = &texts[i][0] + splits[i];
        batch[i].restLen = static_cast<unsigned long>(texts[i].size() - splits[i] - tail);
        batch[i].tail = &texts[i][0] + texts[i].size() - tail;
        batch[i].tailLen = static_cast<unsigned long>(tail);
      }
    }
    return SendDatagramBatch(sender_, batch, static_cast<int>(count));
  }
  // Waits for the receiver's event, then takes up to `count` datagrams in one call.
  int ReceiveBatch(int count) {
    if (WaitForSingleObject(event_, kPromptMs) != WAIT_OBJECT_0) return -2;
    WSAResetEvent(event_);
    return ReceiveDatagramBatch(receiver_, slots_, count);
  }
  std::string Text(int i) const { return std::string(slots_[i].buf, slots_[i].bytes); }
  // The texts of the sender's next `count` datagrams, over as many calls as they take. Loopback
  // is shared with the tests that run beside this one, whose streams may reach a port it reuses:
  // datagrams from elsewhere are passed over.
  std::vector<std::string> ReceiveAll(int count) {
    const sockaddr_in from = LocalName(sender_);
    std::vector<std::string> texts;
    for (int calls = 0; static_cast<int>(texts.size()) < count && calls < 2 * count; ++calls) {
      const int n = ReceiveBatch(count - static_cast<int>(texts.size()));
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (slots_[i].address.sin_port == from.sin_port) texts.push_back(Text(i));
      }
    }
    return texts;
  }

  static constexpr int kSlots = 8;
  static constexpr unsigned long kRoom = 100;
  SOCKET receiver_ = INVALID_SOCKET;
  SOCKET sender_ = INVALID_SOCKET;
  WSAEVENT event_ = WSA_INVALID_EVENT;
  std::vector<std::string> storage_;
  _DATAGRAM slots_[kSlots];
};

TEST_F(DatagramBatch, ReceiveTakesWhatIsQueuedInOrderWithItsSources) {
  std::vector<std::string> texts = {"one", "two", "three", "four", "five"};
  ASSERT_EQ(5, SendBatch(texts));
  // Asked for 2: 2 come, the rest stays queued and signals the event again.
  ASSERT_EQ(2, ReceiveBatch(2));
  EXPECT_EQ("one", Text(0));
  EXPECT_EQ("two", Text(1));
  EXPECT_EQ(LocalName(sender_).sin_port, slots_[0].address.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), slots_[0].address.sin_addr.s_addr);
  // Asked for more than is queued: a partial batch.
  ASSERT_EQ(3, ReceiveBatch(kSlots));
  EXPECT_EQ("three", Text(0));
  EXPECT_EQ("five", Text(2));
  EXPECT_EQ(0, slots_[2].error);
  // Nothing left: the selected socket does not block.
  EXPECT_EQ(SOCKET_ERROR, ReceiveDatagramBatch(receiver_, slots_, kSlots));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

TEST_F(DatagramBatch, ADatagramTooLongForItsBufferComesCutAndTheBatchGoesOn) {
  std::vector<std::string> texts = {"short", std::string(3 * kRoom, 'x'), "after"};
  ASSERT_EQ(3, SendBatch(texts));
  int got = 0;
  int calls = 0;
  std::vector<std::pair<std::string, int>> seen;
  while (got < 3 && calls++ < 3) {
    const int n = ReceiveBatch(kSlots);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) seen.emplace_back(Text(i), slots_[i].error);
    got += n;
  }
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(std::make_pair(std::string("short"), 0), seen[0]);
  EXPECT_EQ(std::make_pair(std::string(kRoom, 'x'), int{WSAEMSGSIZE}), seen[1]);
  EXPECT_EQ(std::make_pair(std::string("after"), 0), seen[2]);
}

TEST_F(DatagramBatch, ReadIsReenabledByABatchReceive) {
  std::vector<std::string> texts = {"a", "b"};
  ASSERT_EQ(2, SendBatch(texts));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event_, kPromptMs));
  WSANETWORKEVENTS events;
  ASSERT_EQ(0, WSAEnumNetworkEvents(receiver_, event_, &events));
  EXPECT_EQ(FD_READ, events.lNetworkEvents);
  // The batch takes both. Nothing is left, so the call records nothing; the Windows form, a loop
  // of single receives, may leave the record its first receive made while one was still queued,
  // as Winsock would after that receive.
  ASSERT_EQ(2, ReceiveDatagramBatch(receiver_, slots_, kSlots));
#if defined(_WIN32)
  ASSERT_EQ(0, WSAEnumNetworkEvents(receiver_, event_, &events));
#else
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event_, kQuietMs));
#endif
  // Recording was re-enabled by that call: the next datagram signals the event, also for a
  // thread already waiting on it.
  HANDLE waiter = StartThread([this] { return WaitForSingleObject(event_, 2 * kPromptMs); });
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, kQuietMs));
  texts = {"c"};
  ASSERT_EQ(1, SendBatch(texts));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, kPromptMs));
  CloseHandle(waiter);
  ASSERT_EQ(1, ReceiveBatch(kSlots));
  EXPECT_EQ("c", Text(0));
}

TEST_F(DatagramBatch, SendStopsAtADatagramThatCannotGoAndReportsItNext) {
  // The second is longer than any UDP datagram: the first goes, the call says 1.
  std::vector<std::string> texts = {"first", std::string(70000, 'y'), "third"};
  ASSERT_EQ(1, SendBatch(texts));
  std::vector<std::string> rest(texts.begin() + 1, texts.end());
  EXPECT_EQ(SOCKET_ERROR, SendBatch(rest));
  EXPECT_EQ(WSAEMSGSIZE, WSAGetLastError());
  std::vector<std::string> last = {"third"};
  ASSERT_EQ(1, SendBatch(last));
  EXPECT_EQ((std::vector<std::string>{"first", "third"}), ReceiveAll(2));
}

TEST_F(DatagramBatch, DatagramsOfOneLengthArriveSeparateAndInOrder) {
  // One length to one address: each still goes as a datagram of its own.
  std::vector<std::string> texts;
  for (int i = 0; i < kSlots; ++i) texts.push_back(std::string(40, static_cast<char>('a' + i)));
  ASSERT_EQ(kSlots, SendBatch(texts));
  EXPECT_EQ(texts, ReceiveAll(kSlots));
}

TEST_F(DatagramBatch, RunsOfOneLengthAmongOthersKeepEveryDatagramsBoundaries) {
  // Where runs of one length may travel together, a shorter one ends a run, a longer or empty
  // one starts the next, and none merges with another.
  std::vector<std::string> texts = {std::string(40, 'a'), std::string(40, 'b'), std::string(12, 'c'),
                                    std::string(40, 'd'), "",                   std::string(60, 'e'),
                                    std::string(60, 'f'), std::string(1, 'g')};
  std::vector<std::string> all = texts;
  int sent = 0;
  while (sent < static_cast<int>(all.size())) {
    std::vector<std::string> rest(all.begin() + sent, all.end());
    const int n = SendBatch(rest);
    ASSERT_GT(n, 0);
    sent += n;
  }
  EXPECT_EQ(texts, ReceiveAll(static_cast<int>(texts.size())));
}

TEST_F(DatagramBatch, DatagramsInPartsKeepTheirBoundariesInRunsOfOneLength) {
  // A header and a payload kept apart, and a trailer apart from both, split at different
  // places: each datagram is its parts whole, also in a run of one length whose last datagram
  // is shorter, and whichever part is empty.
  struct Case {
    const char* name;
    std::vector<size_t> tails;
  };
  const Case cases[] = {{"two parts", {}}, {"three parts", {24, 1, 1, 14, 0, 20}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts = {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c'),
                                      std::string(25, 'd'), std::string(40, 'e'), std::string(40, 'f')};
    for (size_t i = 0; i < texts.size(); ++i) {
      texts[i][0] = static_cast<char>('0' + i);          // its header
      texts[i].back() = static_cast<char>('A' + i);      // its trailer's last byte
    }
    const std::vector<size_t> splits = {11, 1, 39, 11, 40, 20};
    int sent = 0;
    while (sent < static_cast<int>(texts.size())) {
      std::vector<std::string> rest(texts.begin() + sent, texts.end());
      const auto from = [sent](const std::vector<size_t>& v) {
        return v.size() > static_cast<size_t>(sent) ? std::vector<size_t>(v.begin() + sent, v.end())
                                                    : std::vector<size_t>{};
      };
      const int n = SendBatch(rest, from(splits), from(c.tails));
      ASSERT_GT(n, 0);
      sent += n;
    }
    EXPECT_EQ(texts, ReceiveAll(static_cast<int>(texts.size())));
  }
}

TEST_F(DatagramBatch, CoalescedRunsComeBackAsTheirDatagramsOverAsManyCallsAsTheyTake) {
  // Where the system coalesces, a run of one length (its last shorter) sent as one segmented
  // send reaches the receiver as one; batches smaller than the run take it in turns, each
  // announced by the event, and a datagram longer than its slot comes cut. Where it does not,
  // the same holds datagram by datagram.
  const bool coalescing = EnableDatagramCoalescing(receiver_) != FALSE;
#if defined(_WIN32)
  EXPECT_FALSE(coalescing);
#else
  EXPECT_TRUE(coalescing);  // Linux 5.0 and later
#endif
  // Two runs: five that fit their slots and a shorter one, then three too long and a short one.
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) texts.push_back(std::string(40, static_cast<char>('a' + i)));
  texts.push_back("tail");
  for (int i = 0; i < 3; ++i) texts.push_back(std::string(kRoom + 20, static_cast<char>('k' + i)));
  texts.push_back("short");
  for (size_t i = 0; i < texts.size(); ++i) texts[i][0] = static_cast<char>('0' + i);
  std::vector<std::string> all = texts;
  for (int sent = 0; sent < static_cast<int>(all.size());) {
    std::vector<std::string> rest(all.begin() + sent, all.end());
    const int n = SendBatch(rest);
    ASSERT_GT(n, 0);
    sent += n;
  }
  const sockaddr_in from = LocalName(sender_);
  std::vector<std::pair<std::string, int>> seen;
  for (int calls = 0; seen.size() < texts.size() && calls < 20; ++calls) {
    const int n = ReceiveBatch(3);  // waits for the event first
    ASSERT_GT(n, 0) << "after " << seen.size();
    for (int i = 0; i < n; ++i) {
      if (slots_[i].address.sin_port == from.sin_port) seen.emplace_back(Text(i), slots_[i].error);
    }
  }
  ASSERT_EQ(texts.size(), seen.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const bool cut = texts[i].size() > kRoom;
    EXPECT_EQ(std::make_pair(texts[i].substr(0, kRoom), cut ? int{WSAEMSGSIZE} : 0), seen[i]) << i;
  }
  // Nothing is left over: the event stays quiet and the socket does not block.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event_, kQuietMs));
  EXPECT_EQ(SOCKET_ERROR, ReceiveDatagramBatch(receiver_, slots_, kSlots));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
}

}  // namespace
