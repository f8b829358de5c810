#include "host/cmos.h"

namespace host {

UINT8 Cmos::Read(UINT16 port) {
  if (port == kDataPort) return ram_[index_];
  return 0xFF;  // the index port is write-only
}

void Cmos::Write(UINT16 port, UINT8 value) {
  if (port == kIndexPort) {
    index_ = value & 0x7F;
    nmiMasked_ = (value & 0x80) != 0;
  } else if (port == kDataPort) {
    ram_[index_] = value;
  }
}

}  // namespace host
