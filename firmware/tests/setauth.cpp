// setauth.efi: a UEFI Shell application for the Secure Boot test under QEMU
// (qemu-secureboot.sh).  It writes an authenticated update file made by the
// signing tools (EFI_VARIABLE_AUTHENTICATION_2 and payload, as
// sign-efi-sig-list writes it) through the runtime-services SetVariable, as
// efi-updatevar does from Linux:
//   setauth.efi [-a] PK|KEK|db|dbx FILE
// with NV|BS|RT|TIME_BASED_AUTHENTICATED_WRITE_ACCESS, and APPEND_WRITE for
// -a.  It prints "setauth: NAME: STATUS" and ends with the status, which the
// shell keeps in %lasterror%.  (The shell's setvar cannot make an
// authenticated write.)  Built with smmvar.efi's toolchain, linked with the
// layer's console and byte functions.
#include "console.h"
#include "uefi_boot.h"

namespace {

// UEFI Shell 2.x: the arguments of a shell application, on its image handle.
constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16** Argv;
  UINTN Argc;
};

bool Same(const CHAR16* a, const CHAR16* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

EFI_STATUS Say(EFI_SYSTEM_TABLE* st, const CHAR16* name, const CHAR16* what, EFI_STATUS status) {
  ConsoleLine line;
  line.Text(u"setauth: ").Text(name).Text(u": ");
  if (what != nullptr) line.Text(what).Text(u": ");
  line.Status(status).Print(*st);
  return status;
}

// The whole file `path` on the volume the application was loaded from, in pool.
EFI_STATUS ReadFile(EFI_HANDLE image, EFI_BOOT_SERVICES& bs, const CHAR16* path, void** data, UINTN* size) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  EFI_STATUS s = bs.HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded));
  if (!EFI_ERROR(s))
    s = bs.HandleProtocol(loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&fs));
  if (!EFI_ERROR(s)) s = fs->OpenVolume(fs, &root);
  if (!EFI_ERROR(s)) s = root->Open(root, &file, path, EFI_FILE_MODE_READ, 0);
  UINT64 end = 0;
  if (!EFI_ERROR(s)) s = file->SetPosition(file, EFI_FILE_POSITION_END);
  if (!EFI_ERROR(s)) s = file->GetPosition(file, &end);
  if (!EFI_ERROR(s)) s = file->SetPosition(file, 0);
  if (!EFI_ERROR(s)) s = bs.AllocatePool(EfiBootServicesData, end == 0 ? 1 : end, data);
  *size = end;
  if (!EFI_ERROR(s)) s = file->Read(file, size, *data);
  if (file != nullptr) (void)file->Close(file);
  if (root != nullptr) (void)root->Close(root);
  return s;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES& bs = *st->BootServices;
  EFI_SHELL_PARAMETERS_PROTOCOL* params = nullptr;
  if (EFI_ERROR(bs.HandleProtocol(image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void**>(&params))))
    return Say(st, u"-", u"run it from the UEFI Shell", EFI_UNSUPPORTED);
  UINTN at = 1;
  UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if (params->Argc > at && Same(params->Argv[at], u"-a")) {
    attributes |= EFI_VARIABLE_APPEND_WRITE;
    ++at;
  }
  if (params->Argc != at + 2) return Say(st, u"-", u"usage: setauth.efi [-a] PK|KEK|db|dbx FILE", EFI_INVALID_PARAMETER);
  CHAR16* name = params->Argv[at];
  const EFI_GUID* guid = nullptr;
  if (Same(name, u"PK") || Same(name, u"KEK")) guid = &EFI_GLOBAL_VARIABLE;
  if (Same(name, u"db") || Same(name, u"dbx")) guid = &EFI_IMAGE_SECURITY_DATABASE_GUID;
  if (guid == nullptr) return Say(st, name, u"not PK, KEK, db or dbx", EFI_INVALID_PARAMETER);
  void* data = nullptr;
  UINTN size = 0;
  EFI_STATUS s = ReadFile(image, bs, params->Argv[at + 1], &data, &size);
  if (EFI_ERROR(s)) return Say(st, name, params->Argv[at + 1], s);
  s = st->RuntimeServices->SetVariable(name, const_cast<EFI_GUID*>(guid), attributes, size, data);
  (void)bs.FreePool(data);
  return Say(st, name, nullptr, s);
}
