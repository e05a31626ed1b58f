// The fragment walk of a data block as a receiver delivers it (any bytes, any block size), and
// the fragments into a frame assembler. Every fragment must lie inside the block, the walk must
// end, and no frame may exceed the assembler's buffer.
#include "engine/reliable_multicast.h"
#include "engine/wire_format.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using kestrum::fuzz::Require;

class FrameSink : public IFrameAssembler::ICallback {
 public:
  explicit FrameSink(unsigned long limit) : m_dwLimit(limit) {}
  void OnStreamStart(unsigned long, unsigned long) override {}
  void OnFrame(const void* frame, unsigned long length, unsigned long) override { Touch(frame, length); }
  void OnFrameIncomplete(const void* data, unsigned long length, unsigned long) override {
    Touch(data, length);
  }
  unsigned long sum = 0;

 private:
  void Touch(const void* data, unsigned long length) {
    Require(length <= m_dwLimit, "frame longer than the assembler's buffer");
    for (unsigned long i = 0; i < length; ++i) sum += static_cast<const uint8_t*>(data)[i];
  }
  unsigned long m_dwLimit;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sizes the assembler's buffer; the rest is the block.
  const unsigned long maxFrame = 1 + data[0] * 8u;
  FrameSink sink(maxFrame);
  IFrameAssembler* assembler = RMCreateFrameAssembler(maxFrame, &sink, 7);
  Require(assembler != nullptr, "no frame assembler");
  IReliableMulticastReceiver::ICallback* callback = assembler->GetCallback();
  callback->OnStreamStart(1, 0);

  const uint8_t* block = data + 1;
  const size_t blockSize = size - 1;
  kestrum::CFragmentReader reader(block, blockSize);
  kestrum::_FRAGMENT fragment;
  size_t fragments = 0;
  while (reader.Next(fragment)) {
    Require(fragment.length == 0 ||
                (fragment.data >= block && fragment.data + fragment.length <= block + blockSize),
            "fragment outside its block");
    Require(++fragments <= blockSize / kestrum::kFragmentHeaderSize + 1, "walk does not end");
    if (fragment.length != 0) {
      callback->OnData(fragment.data, fragment.length, 0, fragment.first, fragment.last);
    }
  }
  callback->OnDataLost(0, 0, 0);
  assembler->Release();
  return 0;
}
