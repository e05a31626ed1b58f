// Reads a fuzz input as a stream of small fields; past the end every field reads as zero.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kestrum::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : m_pData(data), m_nSize(size) {}

  bool Empty() const { return m_nPos >= m_nSize; }
  size_t Left() const { return m_nSize - m_nPos; }
  uint8_t Byte() { return m_nPos < m_nSize ? m_pData[m_nPos++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  // Up to n bytes in place; *taken says how many there were.
  const uint8_t* Take(size_t n, size_t* taken) {
    const uint8_t* p = m_pData + m_nPos;
    *taken = n < Left() ? n : Left();
    m_nPos += *taken;
    return p;
  }

 private:
  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nPos = 0;
};

// Stops the program with a message when an invariant fails, so that the fuzzer records the input.
void Require(bool condition, const char* what);

}  // namespace kestrum::fuzz
