#pragma once
// Line-end conversions of memo text as plain byte loops: what the fast
// kernels in platform/LineEnds must give, for tests and the fuzz target.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tdbtest {

// Stored text in Blocks blocks of BlockSize bytes at Raw, each block's text
// after Skip bytes, expanded: 13 as 13 10 (one space with SupressCrLf), 10
// as one space, up to a 0 or 26 (Ended).
inline std::string ReferenceExpand(const uint8_t* Raw, size_t Blocks, size_t BlockSize, size_t Skip,
                                   bool SupressCrLf, bool& Ended) {
  std::string out;
  Ended = false;
  for (size_t b = 0; b < Blocks; ++b) {
    for (size_t i = b * BlockSize + Skip; i < (b + 1) * BlockSize; ++i) {
      const uint8_t c = Raw[i];
      if (c == 0 || c == 26) {
        Ended = true;
        return out;
      }
      if (c == 10)
        out += ' ';
      else if (c == 13)
        out += SupressCrLf ? " " : "\r\n";
      else
        out += static_cast<char>(c);
    }
  }
  return out;
}

// Text stored: 13 10 and a lone 10 as one 13.
inline std::string ReferenceStore(const char* In, size_t Count) {
  std::string out;
  for (size_t i = 0; i < Count; ++i) {
    if (In[i] != '\n')
      out += In[i];
    else if (i == 0 || In[i - 1] != '\r')
      out += '\r';
  }
  return out;
}

}  // namespace tdbtest
