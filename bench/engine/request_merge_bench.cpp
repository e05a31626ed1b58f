// The sender's cost for one repair request: batches of requests from many sources fed to the
// function the request thread calls for each receive call, with the current round's id and send
// time, so that every request takes the whole path (checks, the round's source set, the
// round-trip sample, the merge of its entries). The sender is opened on 127.0.0.1 and holds
// rings of groups; a listener on its status port learns each round as a receiver would.
//
//   request_merge_bench [--requests=2000000]
//
// Prints ns per request for several entry counts, and as an anchor the cost of reading the same
// requests' headers and entries alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "engine/reliable_multicast_sender.h"
#include "engine/wire_format.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "platform/datagram_batch.h"

namespace {

constexpr int kGroupSize = 64;
// Keeps the anchor's reading from being optimised away.
volatile unsigned g_nSink = 0;

struct Bench {
  CReliableMulticastSender sender;
  CUDPSocket status;
  CUDPSocket data;
  kestrum::_STATUS_PACKET last{};

  bool Open() {
    for (unsigned attempt = 0; attempt < 200; ++attempt) {
      const unsigned short port = static_cast<unsigned short>(31000 + attempt * 4u);
      if (!data.Create(CIpAddress("127.0.0.1", kestrum::DataPort(port)))) continue;
      if (!status.Create(CIpAddress("127.0.0.1", kestrum::StatusPort(port)))) {
        data.Destroy();
        continue;
      }
      // 1 Gbit/s, 2 s: rings of about 2800 groups of k = 64.
      if (sender.Open("127.0.0.1", "127.0.0.1", port, 1e6f, 2.0f, 0, 0, 1.2f, 1400, kGroupSize)) {
        u_long nonBlocking = 1;
        ioctlsocket(status.GetHandle(), FIONBIO, &nonBlocking);
        ioctlsocket(data.GetHandle(), FIONBIO, &nonBlocking);
        return true;
      }
      data.Destroy();
      status.Destroy();
    }
    return false;
  }

  // Takes the latest status packet; empties the data port. False while none has come.
  bool Poll() {
    static uint8_t buffer[2048];
    unsigned long received = 0;
    CIpAddress from;
    while (status.Receive(buffer, sizeof buffer, received, from)) kestrum::ReadStatusPacket(buffer, received, last);
    while (data.Receive(buffer, sizeof buffer, received, from)) {
    }
    return last.streamId != 0;
  }
};

double NsPer(std::chrono::steady_clock::time_point start, long long count) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(ns) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  long long total = 2000000;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--requests=", 11) == 0) total = atoll(argv[i] + 11);
  CSocketUtils::Initialize();
  Bench bench;
  if (!bench.Open()) {
    fprintf(stderr, "request_merge_bench: no free loopback port for the sender\n");
    return 1;
  }
  // A little stream, so that rounds start (the first 2 s after its first full group).
  std::vector<uint8_t> fragment(1400, 1);
  for (int i = 0; i < 3 * kGroupSize; ++i) bench.sender.SendFragment(fragment.data(), 1400, INFINITE, 1, 1, 0);
  for (int waited = 0; !bench.Poll(); ++waited) {
    if (waited > 1000) {
      fprintf(stderr, "request_merge_bench: no status packet\n");
      return 1;
    }
    Sleep(10);
  }

  constexpr int kBatch = CReliableMulticastSender::kRequestBatch;
  std::vector<uint8_t> storage(static_cast<size_t>(kBatch) * kestrum::kMaxRequestSize);
  _DATAGRAM batch[kBatch];
  printf("entries  ns/request (whole path)  ns/request (reading alone)\n");
  for (const int entries : {0, 1, 4, 16, 64}) {
    const long long requests = entries >= 16 ? total / 4 : total;
    uint32_t source = 0;
    uint32_t group = 0;
    long long fed = 0;
    double spent = 0;
    unsigned checksum = 0;
    double readingNs = 0;
    while (fed < requests) {
      bench.Poll();
      // One batch of the current round, each request from a source not yet seen in it.
      for (int i = 0; i < kBatch; ++i) {
        uint8_t* request = storage.data() + static_cast<size_t>(i) * kestrum::kMaxRequestSize;
        kestrum::CRepairRequestWriter writer(request, bench.last.streamId, bench.last.sendTime, bench.last.roundId);
        for (int e = 0; e < entries; ++e) writer.AddEntry(static_cast<uint16_t>(group++ % 512), static_cast<uint8_t>(1 + e % 8));
        batch[i].buf = reinterpret_cast<char*>(request);
        batch[i].len = static_cast<unsigned long>(kestrum::kMaxRequestSize);
        batch[i].bytes = static_cast<unsigned long>(writer.Finish());
        batch[i].error = 0;
        memset(&batch[i].address, 0, sizeof batch[i].address);
        batch[i].address.sin_family = AF_INET;
        ++source;
        // 127.x.y.z, port from the counter too: distinct sources, never sent to.
        batch[i].address.sin_addr.s_addr = htonl(0x7F000000u | (source >> 8 & 0xFFFFFFu));
        batch[i].address.sin_port = htons(static_cast<u_short>(20000 + (source & 0xFF)));
      }
      auto start = std::chrono::steady_clock::now();
      bench.sender.HandleRequestBatch(batch, kBatch);
      spent += NsPer(start, 1);
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        kestrum::_REQUEST_HEADER header;
        if (!kestrum::ReadRepairRequest(batch[i].buf, batch[i].bytes, header)) continue;
        for (int e = 0; e < header.entryCount; ++e) checksum += kestrum::ReadRequestEntry(batch[i].buf, e).needed;
      }
      readingNs += NsPer(start, 1);
      fed += kBatch;
    }
    g_nSink = checksum;
    printf("%7d  %24.1f  %26.1f\n", entries, spent / static_cast<double>(fed), readingNs / static_cast<double>(fed));
  }
  bench.sender.Close();
  CSocketUtils::Uninitialize();
  return 0;
}
