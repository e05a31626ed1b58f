// A keyed receiver's batches as its receive thread takes them, with the tag helpers on and with
// none: a stream's datagrams mixed with forged, unsealed, too short, replayed, cut and failed
// ones are delivered in arrival order, each drop counted by its cause, whoever checked the tags.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/reliable_multicast_receiver.h"
#include "engine/stream_auth.h"
#include "engine/wire_format.h"
#include "gtest/gtest.h"
#include "tests/engine/receiver_test_support.h"

namespace kestrum::rxtest {
namespace {

constexpr unsigned short kPayload = 64;
constexpr int kK = 4;
constexpr uint32_t kStream = 0x5eed;

enum Kind { kGood, kForged, kUnsealed, kNoTrailer, kReplay, kCut, kFailed };

struct Arrival {
  Kind kind;
  Bytes datagram;
  Bytes fragment;  // kGood: what OnData must show
};

class KeyedBatches : public ::testing::TestWithParam<int> {};

TEST_P(KeyedBatches, DeliverInArrivalOrderWhatPassedAndCountTheRestByCause) {
  const int helpers = GetParam();
  const unsigned short port = FreeBasePort();
  ASSERT_NE(port, 0);
  const Bytes key = Pattern(32, 7);
  CStreamKey streamKey;
  ASSERT_TRUE(streamKey.Set(key.data(), key.size()));
  CTrailerWriter writer;
  ASSERT_TRUE(writer.Open(streamKey));

  Recorder recorder;
  std::unique_ptr<CReliableMulticastReceiver> receiver(new CReliableMulticastReceiver());
  receiver->SetCallback(&recorder, 0);
  ASSERT_TRUE(receiver->SetKey(key.data(), key.size()));
  receiver->SetTagHelpers(helpers);
  // Its thread idles: nothing is sent to its ports, the test hands it the batches.
  ASSERT_EQ(receiver->Open("127.0.0.1", "127.0.0.1", port, 256, 1.0f, kPayload, kK), 1);
  ASSERT_EQ(receiver->GetTagHelpers(), helpers);

  const uint16_t dataPort = DataPort(port);
  const auto seal = [&](const Bytes& packet) {
    Bytes d = packet;
    d.resize(packet.size() + kTrailerSize);
    writer.Seal(d.data(), packet.size(), dataPort);
    return d;
  };
  // Groups of k data packets in order; between them what a stranger or the network adds.
  std::vector<Arrival> arrivals;
  std::vector<Bytes> goods, sealedGoods;
  uint16_t sequence = 0;
  for (int n = 0; n < 12 * kK; ++n) {
    const uint16_t group = static_cast<uint16_t>(n / kK);
    const uint8_t index = static_cast<uint8_t>(n % kK);
    const Bytes fragment = Pattern(20 + n % 40, static_cast<uint32_t>(n));
    const Bytes packet = MakePacket(kStream, sequence++, group, 0, index, MakeBlock({{fragment, 1, 1}}));
    // The stranger's copy of the next packet, with its own bytes.
    const Bytes other = MakePacket(kStream, sequence, group, 0, index, MakeBlock({{Pattern(30, 999), 1, 1}}));
    switch (n % 6) {
      case 1: {
        Bytes forged = seal(other);
        forged[kestrum::kPacketHeaderSize + 3] ^= 1;
        arrivals.push_back({kForged, forged, {}});
        break;
      }
      case 2: arrivals.push_back({kUnsealed, other, {}}); break;
      case 3: arrivals.push_back({kCut, seal(other), {}}); break;
      case 4: arrivals.push_back({kFailed, seal(other), {}}); break;
      case 5: arrivals.push_back({kNoTrailer, Bytes(other.begin(), other.begin() + kTrailerSize - 1), {}}); break;
      default: break;
    }
    arrivals.push_back({kGood, seal(packet), fragment});
    goods.push_back(fragment);
    sealedGoods.push_back(arrivals.back().datagram);
    // A replay of what came just before, and one of a packet of an earlier batch.
    if (n % 3 == 2) arrivals.push_back({kReplay, sealedGoods.back(), {}});
    if (n % 7 == 6) arrivals.push_back({kReplay, sealedGoods[sealedGoods.size() / 3], {}});
  }
  int noTrailers = 0, badTags = 0, replays = 0;
  for (const Arrival& a : arrivals) {
    noTrailers += a.kind == kNoTrailer;
    badTags += a.kind == kForged || a.kind == kUnsealed || a.kind == kCut;
    replays += a.kind == kReplay;
  }

  // Batches of one, of a few and full ones, as the system hands them over.
  sockaddr_in from = {};
  CIpAddress("127.0.0.1", 41000).GetSockAddr(from);
  const int sizes[] = {1, 3, CReliableMulticastReceiver::kReceiveBatch, 2, 9, 1, CReliableMulticastReceiver::kReceiveBatch};
  size_t next = 0;
  for (int b = 0; next < arrivals.size(); ++b) {
    _DATAGRAM batch[CReliableMulticastReceiver::kReceiveBatch] = {};
    const int size = std::min<int>(sizes[b % 7], static_cast<int>(arrivals.size() - next));
    for (int i = 0; i < size; ++i) {
      Arrival& a = arrivals[next + static_cast<size_t>(i)];
      batch[i].buf = reinterpret_cast<char*>(a.datagram.data());
      batch[i].len = batch[i].bytes = static_cast<unsigned long>(a.datagram.size());
      batch[i].address = from;
      if (a.kind == kCut) batch[i].error = WSAEMSGSIZE;
      if (a.kind == kFailed) batch[i].error = WSAECONNRESET;
    }
    receiver->ReceiveBatch(batch, size, true);
    next += static_cast<size_t>(size);
  }

  std::vector<Bytes> delivered;
  for (const Event& e : recorder.Events()) {
    if (e.kind == Event::kData) delivered.push_back(e.bytes);
  }
  EXPECT_EQ(delivered, goods);
  EXPECT_EQ(recorder.Count(Event::kLost), 0u);
  EXPECT_EQ(receiver->GetDroppedDatagrams(static_cast<int>(TrailerVerdict::kMissing) - 1),
            static_cast<DWORD>(noTrailers));
  EXPECT_EQ(receiver->GetDroppedDatagrams(static_cast<int>(TrailerVerdict::kBadTag) - 1),
            static_cast<DWORD>(badTags));
  EXPECT_EQ(receiver->GetDroppedDatagrams(static_cast<int>(TrailerVerdict::kReplayed) - 1),
            static_cast<DWORD>(replays));
  receiver->Close();
}

INSTANTIATE_TEST_SUITE_P(TagHelpers, KeyedBatches, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("ReceiveThreadAlone")
                                                  : std::to_string(info.param) + "Helpers";
                         });

}  // namespace
}  // namespace kestrum::rxtest
