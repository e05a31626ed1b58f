// The wire-format readers on any bytes: status packets, repair requests and their entries, and
// the packet header fields. What a reader accepts must write back to the same bytes.
#include <string.h>

#include <vector>

#include "engine/wire_format.h"
#include "fec/packet_header.h"
#include "tests/fuzz/fuzz_input.h"

using kestrum::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrum::_STATUS_PACKET status;
  if (kestrum::ReadStatusPacket(data, size, status)) {
    uint8_t written[kestrum::kStatusPacketSize];
    Require(kestrum::WriteStatusPacket(written, status) == kestrum::kStatusPacketSize,
            "status size");
    Require(memcmp(written, data, kestrum::kStatusPacketSize) == 0, "status round trip");
  }

  kestrum::_REQUEST_HEADER request;
  if (kestrum::ReadRepairRequest(data, size, request)) {
    Require(size == kestrum::RepairRequestSize(request.entryCount), "request length");
    std::vector<uint8_t> written(kestrum::kMaxRequestSize);
    kestrum::CRepairRequestWriter writer(written.data(), request.streamId, request.sendTime,
                                         request.roundId);
    for (int i = 0; i < request.entryCount; ++i) {
      const kestrum::_REQUEST_ENTRY entry = kestrum::ReadRequestEntry(data, i);
      Require(writer.AddEntry(entry.groupId, entry.needed), "entry refused by the writer");
    }
    Require(writer.Finish() == size, "request size");
    Require(memcmp(written.data(), data, size) == 0, "request round trip");
  }

  if (size >= kestrum::kPacketHeaderSize) {
    std::vector<uint8_t> packet(data, data + size);
    kestrum::SetPacketStreamId(packet.data(), kestrum::PacketStreamId(data));
    kestrum::SetPacketSequence(packet.data(), kestrum::PacketSequence(data));
    kestrum::SetPacketGroupId(packet.data(), kestrum::PacketGroupId(data));
    kestrum::SetPacketSyncGroupId(packet.data(), kestrum::PacketSyncGroupId(data));
    kestrum::SetPacketIndex(packet.data(), kestrum::PacketIndex(data));
    Require(memcmp(packet.data(), data, size) == 0, "header round trip");
  }
  return 0;
}
