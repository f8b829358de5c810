// Boots the installed driver on the installed host machine over a flash
// image file, writes a variable through the SMM variable protocol, powers off
// and boots again: the variable is read back from the flash.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/machine.h"
#include "platform/uefi.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer IMAGE\n");
    return 2;
  }
  host::MachineOptions o;
  o.ImagePath = argv[1];
  o.AreaSize = 0x10000;
  host::Machine m(o);
  if (m.Boot() != EFI_SUCCESS) return std::fprintf(stderr, "first boot failed\n"), 1;
  EFI_GUID vendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  CHAR16 name[] = u"Consumer";
  char value[] = "installed";
  if (m.SmmVariable()->SetVariable(name, &vendor, 0x07, sizeof value, value) != EFI_SUCCESS)
    return std::fprintf(stderr, "SetVariable failed\n"), 1;
  m.PowerOff();
  if (m.Boot() != EFI_SUCCESS) return std::fprintf(stderr, "second boot failed\n"), 1;
  char back[32] = {};
  UINTN size = sizeof back;
  UINT32 attributes = 0;
  EFI_STATUS s = m.SmmVariable()->GetVariable(name, &vendor, &attributes, &size, back);
  if (s != EFI_SUCCESS || size != sizeof value || attributes != 0x07 || std::strcmp(back, value) != 0)
    return std::fprintf(stderr, "GetVariable after the power cycle: status %llx\n", (unsigned long long)s), 1;
  std::printf("consumer: '%s' survived the power cycle\n", back);
  return 0;
}
