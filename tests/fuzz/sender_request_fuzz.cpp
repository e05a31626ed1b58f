// Repair requests into the sender's merge, through the function its request thread calls for
// each datagram. The sender is opened once on 127.0.0.1 and holds a few groups; a listener on
// its status port learns each round's stream id, send time and round id as any receiver would,
// and the input chooses whether a request carries them or its own values, and from which of
// four sources it comes.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "engine/reliable_multicast_sender.h"
#include "engine/wire_format.h"
#include "net/network_event.h"
#include "net/socket_utils.h"
#include "net/udp_socket.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using kestrum::fuzz::FuzzInput;
using kestrum::fuzz::Require;

struct Setup {
  CReliableMulticastSender sender;
  CUDPSocket status;
  CUDPSocket data;
  kestrum::_STATUS_PACKET last{};

  Setup() {
    Require(CSocketUtils::Initialize() != 0, "sockets");
    for (unsigned attempt = 0; attempt < 200; ++attempt) {
      const unsigned short port =
          static_cast<unsigned short>(30000 + (getpid() * 11u + attempt * 4u) % 20000u);
      if (!data.Create(CIpAddress("127.0.0.1", kestrum::DataPort(port)))) continue;
      if (!status.Create(CIpAddress("127.0.0.1", kestrum::StatusPort(port)))) {
        data.Destroy();
        continue;
      }
      // No rate limit to speak of, rings of 64 groups of k = 4.
      if (sender.Open("127.0.0.1", "127.0.0.1", port, 1e6f, 64 * 4 * 64 / (1e6f * 128), 0, 0,
                      1.2f, 64, 4)) {
        break;
      }
      data.Destroy();
      status.Destroy();
    }
    Require(status.GetHandle() != INVALID_SOCKET, "no free loopback port for the sender");
    uint8_t fragment[64] = {1};
    for (int i = 0; i < 40; ++i) sender.SendFragment(fragment, sizeof fragment, INFINITE, 1, 1, 0);
    // The first round starts 2 s after Open.
    CNetworkEvent event;
    event.Create();
    event.Select(status.GetHandle(), FD_READ);
    Require(WaitForSingleObject(event.GetHandle(), 20000) == WAIT_OBJECT_0, "no status packet");
    event.Destroy();
    Poll();
  }

  // Takes the latest status packet; the data port is emptied so that nothing piles up.
  void Poll() {
    uint8_t buffer[2048];
    unsigned long received = 0;
    CIpAddress from;
    u_long nonBlocking = 1;
    ioctlsocket(status.GetHandle(), FIONBIO, &nonBlocking);
    ioctlsocket(data.GetHandle(), FIONBIO, &nonBlocking);
    while (status.Receive(buffer, sizeof buffer, received, from)) {
      kestrum::ReadStatusPacket(buffer, received, last);
    }
    while (data.Receive(buffer, sizeof buffer, received, from)) {
    }
  }
};

Setup* g_pSetup = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_pSetup = new Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup* const setup = g_pSetup;
  static const CIpAddress sources[4] = {
      CIpAddress("127.0.0.1", 42001), CIpAddress("127.0.0.1", 42002),
      CIpAddress("127.0.0.3", 42001), CIpAddress("127.0.0.4", 42009)};
  setup->Poll();
  FuzzInput in(data, size);
  std::vector<uint8_t> request;
  while (!in.Empty()) {
    // op: bits 0-1 source, bit 2 keep the input's stream id, bit 3 keep its send time and round.
    const uint8_t op = in.Byte();
    size_t taken = 0;
    const uint8_t* bytes = in.Take(in.U16() % (kestrum::kMaxRequestSize + 8), &taken);
    request.assign(bytes, bytes + taken);
    if (request.size() >= 4 && !(op & 4)) kestrum::WriteLE32(&request[0], setup->last.streamId);
    if (request.size() >= 10 && !(op & 8)) {
      kestrum::WriteLE32(&request[4], setup->last.sendTime);
      kestrum::WriteLE16(&request[8], setup->last.roundId);
    }
    setup->sender.HandleRequestDatagram(request.data(), static_cast<int>(request.size()),
                                        sources[op & 3]);
  }
  return 0;
}
