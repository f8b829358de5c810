// Firmware volumes: reading a raw section the way the driver finds its defaults file.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/platform.h"
#include "platform/firmware_volume.h"
#include "support/host_checks.h"

namespace {

// Puts files made of typed sections into host firmware volumes and reads them back through the
// firmware volume protocol. ReadDefaultsFile follows the path of a driver: list the handles, get
// the protocol from each, ask for the raw section and stop at the first success. The tests compare
// the bytes and statuses, and use snapshots to see that buffers handed out by the service and by
// the handle search are freed again. Reading works only until ExitBootServices.
constexpr EFI_GUID kFile = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
constexpr EFI_GUID kAbsent = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0x00}};
constexpr EFI_SECTION_TYPE kPe32 = 0x10;

// The driver's search: every FV2 handle in turn, ReadSection(file, RAW, 0)
// with a buffer the service allocates.  Answers the bytes, or the last status.
EFI_STATUS ReadDefaultsFile(const PlatformOps* ops, const EFI_GUID& file, std::vector<uint8_t>* out) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS s = ops->LocateHandleBuffer(ops->Context, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &count, &handles);
  if (EFI_ERROR(s)) return s;
  // This is the answer when there are no usable handles; after that each ReadSection overwrites
  // it, so a failed search returns the status of the last volume asked.
  s = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    void* iface = nullptr;
    if (EFI_ERROR(ops->HandleProtocol(ops->Context, handles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &iface)))
      continue;
    auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(iface);
    // A null buffer asks the service to allocate one, which then belongs to the caller and is
    // given back with FreePool.
    void* buffer = nullptr;
    UINTN size = 0;
    // Starts as all ones so that the zero checked below must have been written by the service.
    UINT32 auth = 0xFFFFFFFF;
    s = fv->ReadSection(fv, &file, EFI_SECTION_RAW, 0, &buffer, &size, &auth);
    if (s == EFI_SUCCESS) {
      out->assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
      EXPECT_EQ(auth, 0u);
      ops->FreePool(ops->Context, buffer);
      break;
    }
  }
  // Reached both after a hit and after a full miss, so the handle array is freed on either path.
  ops->FreePool(ops->Context, handles);
  return s;
}

TEST(FirmwareVolume, RawSectionIsFoundInWhicheverVolumeHoldsTheFile) {
  host::Firmware fw;
  host::FirmwareVolume& first = fw.AddFirmwareVolume();
  host::FirmwareVolume& second = fw.AddFirmwareVolume();
  // The first volume holds a different file, so the search gets a miss there and has to go on to
  // the second.
  first.AddRawFile(kAbsent, {9, 9});
  // A PE32 section ahead of the raw one: only the raw section is answered.
  second.AddFile(kFile, {{kPe32, {0xEE}}, {EFI_SECTION_RAW, {1, 2, 3, 4, 5}}, {EFI_SECTION_RAW, {6}}});
  // Taken after the volumes are filled, so that only memory from the reads themselves can show up
  // as a leak.
  auto before = fw.Snapshot();

  std::vector<uint8_t> bytes;
  EXPECT_EQ(ReadDefaultsFile(fw.Ops(), kFile, &bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(first.ReadSectionCalls(), 1u);
  EXPECT_EQ(second.ReadSectionCalls(), 1u);
  EXPECT_NO_LEAKS_SINCE(fw, before);
  // Handles come back in the order the volumes were added, which decides the volume searched
  // first.
  EXPECT_EQ(fw.Boot().HandlesFor(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
            (std::vector<EFI_HANDLE>{first.Handle(), second.Handle()}));

  second.RemoveFile(kFile);
  EXPECT_EQ(ReadDefaultsFile(fw.Ops(), kFile, &bytes), EFI_NOT_FOUND);
  EXPECT_NO_LEAKS_SINCE(fw, before);
}

TEST(FirmwareVolume, ReadSectionFollowsTheProtocolRules) {
  host::Firmware fw;
  host::FirmwareVolume& fv = fw.AddFirmwareVolume();
  fv.AddFile(kFile, {{EFI_SECTION_RAW, {1, 2, 3, 4}}, {kPe32, {0xEE}}, {EFI_SECTION_RAW, {7, 8}}});
  EFI_FIRMWARE_VOLUME2_PROTOCOL* p = fv.Protocol();
  auto before = fw.Snapshot();
  UINT32 auth;

  struct Case {
    const char* name;
    const EFI_GUID* file;
    EFI_SECTION_TYPE type;
    // Counts only sections of the requested type: raw instance 1 is the third section of the file,
    // {7, 8}, because the PE32 section between them is passed over.
    UINTN instance;
    EFI_STATUS status;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"first raw section", &kFile, EFI_SECTION_RAW, 0, EFI_SUCCESS, {1, 2, 3, 4}},
      {"second raw section", &kFile, EFI_SECTION_RAW, 1, EFI_SUCCESS, {7, 8}},
      {"no third raw section", &kFile, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, {}},
      {"other type", &kFile, kPe32, 0, EFI_SUCCESS, {0xEE}},
      {"absent type", &kFile, 0x15, 0, EFI_NOT_FOUND, {}},
      {"absent file", &kAbsent, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(p->ReadSection(p, c.file, c.type, c.instance, &buffer, &size, &auth), c.status);
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), c.data);
      // The block has to be looked up before it is freed. Boot pool is the kind that FreePool
      // accepts.
      EXPECT_EQ(fw.Mem().FindBlock(buffer)->Kind, host::MemKind::BootPool);
      fw.Ops()->FreePool(fw.Ops()->Context, buffer);
    } else {
      // A failed read leaves the caller's null pointer alone, so there is nothing to free.
      EXPECT_EQ(buffer, nullptr);
    }
  }
  EXPECT_NO_LEAKS_SINCE(fw, before);

  // A caller's buffer: cut to its size, with the warning and the full size.
  uint8_t small[3] = {0, 0, 0};
  // A non-null pointer means the caller supplies the memory, and size then carries its capacity in
  // and the section's full length out: 3 goes in, 4 comes back, and three bytes are copied.
  void* mine = small;
  UINTN size = sizeof small;
  // This status is a warning, which EFI_ERROR does not catch; a caller that needs the whole
  // section has to compare with EFI_SUCCESS, as ReadDefaultsFile does.
  EXPECT_EQ(p->ReadSection(p, &kFile, EFI_SECTION_RAW, 0, &mine, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(small, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(mine, small);

  // No memory for the service's buffer.
  fw.Mem().FailNthAllocation(1, host::kBootPool);
  void* buffer = nullptr;
  EXPECT_EQ(p->ReadSection(p, &kFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_NO_LEAKS_SINCE(fw, before);

  EXPECT_EQ(p->ReadSection(p, &kFile, EFI_SECTION_RAW, 0, nullptr, &size, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->ReadFile(), EFI_UNSUPPORTED);

  // Gone with the boot services.
  fw.ExitBootServices();
  EXPECT_EQ(p->ReadSection(p, &kFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_UNSUPPORTED);
  // The late call is the only fault recorded, so the misses, the short buffer, the failed
  // allocation and the null argument before it are ordinary errors and not misuse.
  EXPECT_EQ(fw.Faults().Count(), 1u);
}

}  // namespace
