// A group decoder that records its hooks, shared by the decoder and channel tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fec/fec_group_decoder.h"

namespace fectest {

class RecordingDecoder : public CFECGroupDecoder {
 public:
  std::vector<std::string> events;
  // Payload of every delivered packet, blockSize bytes, by (group, index).
  std::map<std::pair<uint16_t, int>, std::vector<uint8_t>> payloads;
  bool recordEvents = true;

  std::vector<std::string> Take() {
    std::vector<std::string> e;
    e.swap(events);
    return e;
  }

 protected:
  void OnStreamSync(uint32_t streamId) override { Record("sync " + std::to_string(streamId)); }
  void OnGroupIncomplete(uint16_t groupId, int missing) override {
    Record("incomplete " + std::to_string(groupId) + " " + std::to_string(missing));
  }
  void OnPacketData(uint16_t groupId, uint8_t index, const unsigned char* payload) override {
    Record("data " + std::to_string(groupId) + " " + std::to_string(index));
    payloads[{groupId, index}].assign(payload, payload + GetBlockSize());
    OnData(groupId, index);
  }
  void OnPacketLost(uint16_t groupId, uint8_t index) override {
    Record("lost " + std::to_string(groupId) + " " + std::to_string(index));
    OnLost(groupId, index);
  }
  virtual void OnData(uint16_t, int) {}
  virtual void OnLost(uint16_t, int) {}

 private:
  void Record(std::string e) {
    if (recordEvents) events.push_back(std::move(e));
  }
};

}  // namespace fectest
