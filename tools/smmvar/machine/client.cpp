/*
 * Turns variable service calls into messages for the driver and decodes the answers. Each method
 * lays out a zeroed buffer with a header, followed where needed by the terminated name and data,
 * and passes it to Send, which hands it to the transport. The answer arrives in the same buffer,
 * its first word changed from the command code to the status. Methods that return data therefore
 * copy the header back out after Send.
 */
#include "smmvar/machine/client.h"

#include <cstring>
#include <map>
#include <utility>

#include "driver/comm_buffer.h"

namespace smmvar {

namespace {

// A request buffer of size bytes, 8-aligned because it is made of u64s.
std::vector<uint64_t> RequestBuffer(size_t size) { return std::vector<uint64_t>((size + 7) / 8, 0); }

uint8_t* Bytes8(std::vector<uint64_t>& b) { return reinterpret_cast<uint8_t*>(b.data()); }

// The driver takes names as NUL-terminated UCS-2: size in bytes, terminator included.
uint64_t NameBytes(std::u16string_view name) { return 2 * (uint64_t(name.size()) + 1); }

// The caller must have reserved NameBytes(name) bytes at this place, as the terminator is copied
// too.
void PutName(uint8_t* at, std::u16string_view name) {
  Bytes b = Ucs2Bytes(name, true);
  std::memcpy(at, b.data(), b.size());
}

}  // namespace

EFI_STATUS Client::Send(std::vector<uint64_t>& buf, size_t size) {
  // Saved before the call because the answer overwrites this word; comparing the two is how a
  // missing answer is noticed.
  uint64_t command = buf[0];
  if (!transport_.Communicate(buf.data(), size)) return EFI_NO_RESPONSE;
  // An unanswered request keeps its command code (the handler refused the buffer).
  if (buf[0] == command) return EFI_NO_RESPONSE;
  return buf[0];
}

EFI_STATUS Client::GetVariableOnce(std::u16string_view name, const EFI_GUID& guid, uint64_t room,
                                   uint32_t* attributes, uint64_t& dataSize, Bytes& data) {
  const uint64_t nameSize = NameBytes(name);
  // The value area follows the name directly: "Boot" takes 10 bytes, so with a room of 256 the
  // request is the header plus 266 bytes and the value starts 10 bytes behind the header.
  const size_t size = sizeof(CommVariableHeader) + nameSize + room;
  std::vector<uint64_t> buf = RequestBuffer(size);
  uint8_t* p = Bytes8(buf);
  CommVariableHeader h{};
  h.Command = COMM_GET_VARIABLE;
  h.Guid = guid;
  h.NameSize = nameSize;
  h.DataSize = room;
  std::memcpy(p, &h, sizeof h);
  PutName(p + sizeof h, name);
  EFI_STATUS s = Send(buf, size);
  std::memcpy(&h, p, sizeof h);
  // Without an answer the header still holds the request's own values, so none of the outputs may
  // be taken from it.
  if (s == EFI_NO_RESPONSE) return s;
  // Set for error statuses too, since GetVariable needs the size that comes with
  // EFI_BUFFER_TOO_SMALL.
  dataSize = h.DataSize;
  if (attributes) *attributes = h.Attributes;
  if (!EFI_ERROR(s)) {
    // A size beyond the room would be a driver fault; never read past the request.
    if (dataSize > room) return EFI_BAD_BUFFER_SIZE;
    const uint8_t* v = p + sizeof h + nameSize;
    data.assign(v, v + dataSize);
  }
  return s;
}

EFI_STATUS Client::GetVariable(std::u16string_view name, const EFI_GUID& guid, uint32_t* attributes,
                               Bytes& data) {
  // A 1000-byte variable fails the first attempt, which reports its size, and is read by the
  // second with a room of 1000. The further attempts cover a value that grows between calls, and
  // the bound keeps the loop finite.
  uint64_t room = 256;
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t size = 0;
    EFI_STATUS s = GetVariableOnce(name, guid, room, attributes, size, data);
    if (s != EFI_BUFFER_TOO_SMALL) return s;
    if (size <= room) return EFI_BAD_BUFFER_SIZE;  // the driver asked for less than it had
    room = size;
  }
  return EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS Client::GetNextVariableName(std::u16string& name, EFI_GUID& guid) {
  // The current name goes out in the same area the next name comes back in, so the room must hold
  // it even when it is longer than 512 bytes.
  uint64_t room = std::max<uint64_t>(512, NameBytes(name));
  for (int attempt = 0; attempt < 4; ++attempt) {
    const size_t size = sizeof(CommNextNameHeader) + room;
    std::vector<uint64_t> buf = RequestBuffer(size);
    uint8_t* p = Bytes8(buf);
    CommNextNameHeader h{};
    h.Command = COMM_GET_NEXT_VARIABLE_NAME;
    h.NameSize = room;
    h.Guid = guid;
    std::memcpy(p, &h, sizeof h);
    PutName(p + sizeof h, name);
    EFI_STATUS s = Send(buf, size);
    if (s == EFI_NO_RESPONSE) return s;
    std::memcpy(&h, p, sizeof h);
    if (s == EFI_BUFFER_TOO_SMALL) {
      if (h.NameSize <= room) return EFI_BAD_BUFFER_SIZE;
      room = h.NameSize;
      // name and guid are still unchanged here, so the retry asks for the successor of the same
      // variable with more room.
      continue;
    }
    if (EFI_ERROR(s)) return s;
    if (h.NameSize > room) return EFI_BAD_BUFFER_SIZE;
    // The cursor moves only after the returned size has been checked against the room, so a failed
    // call leaves the caller's position intact.
    name = Ucs2FromBytes(p + sizeof h, h.NameSize);
    guid = h.Guid;
    return s;
  }
  return EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS Client::SetVariable(std::u16string_view name, const EFI_GUID& guid, uint32_t attributes,
                               const Bytes& data) {
  const uint64_t nameSize = NameBytes(name);
  const size_t size = sizeof(CommVariableHeader) + nameSize + data.size();
  std::vector<uint64_t> buf = RequestBuffer(size);
  uint8_t* p = Bytes8(buf);
  CommVariableHeader h{};
  h.Command = COMM_SET_VARIABLE;
  h.Guid = guid;
  h.Attributes = attributes;
  h.NameSize = nameSize;
  h.DataSize = data.size();
  std::memcpy(p, &h, sizeof h);
  PutName(p + sizeof h, name);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(p + sizeof h + nameSize, data.data(), data.size());
  return Send(buf, size);
}

EFI_STATUS Client::QueryVariableInfo(uint32_t attributes, VariableInfo& out) {
  std::vector<uint64_t> buf = RequestBuffer(sizeof(CommQueryInfoRequest));
  CommQueryInfoRequest q{};
  q.Command = COMM_QUERY_VARIABLE_INFO;
  q.Attributes = attributes;
  std::memcpy(buf.data(), &q, sizeof q);
  EFI_STATUS s = Send(buf, sizeof q);
  std::memcpy(&q, buf.data(), sizeof q);
  // On failure out keeps its former contents, so callers must look at the status first.
  if (!EFI_ERROR(s)) {
    out.maximumStorageSize = q.MaximumVariableStorageSize;
    out.remainingStorageSize = q.RemainingVariableStorageSize;
    out.maximumVariableSize = q.MaximumVariableSize;
  }
  return s;
}

EFI_STATUS Client::RequestLock(std::u16string_view name, const EFI_GUID& guid) {
  const uint64_t nameSize = NameBytes(name);
  const size_t size = sizeof(CommLockHeader) + nameSize;
  std::vector<uint64_t> buf = RequestBuffer(size);
  uint8_t* p = Bytes8(buf);
  CommLockHeader h{};
  h.Command = COMM_REQUEST_LOCK;
  h.NameSize = nameSize;
  h.Guid = guid;
  std::memcpy(p, &h, sizeof h);
  PutName(p + sizeof h, name);
  return Send(buf, size);
}

EFI_STATUS Client::ExitBootServices() {
  std::vector<uint64_t> buf = RequestBuffer(COMM_EXIT_BOOT_SERVICES_SIZE);
  // Only the command word is filled in; the rest of the fixed-size message stays zero.
  buf[0] = COMM_EXIT_BOOT_SERVICES;
  return Send(buf, COMM_EXIT_BOOT_SERVICES_SIZE);
}

EFI_STATUS Client::ListVariables(std::vector<VariableName>& out) {
  constexpr int kMaxStores = 10;
  out.clear();
  // The same name and GUID may come once per store (a volatile and a
  // non-volatile copy are different variables), never more often than there
  // are stores: a pair seen more often means the walk is going round.
  std::map<VariableKey, int> seen;
  // The walk starts from an empty name, which by the UEFI convention asks for the first variable,
  // and each answer is the input of the next call.
  VariableName cur;
  for (;;) {
    EFI_STATUS s = GetNextVariableName(cur.name, cur.guid);
    // Running out of names is the normal end. After any other error, out keeps the names gathered
    // so far.
    if (s == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(s)) return s;
    // The eleventh sighting of a pair stops the walk, which would otherwise never end if the
    // driver kept returning the same names.
    if (++seen[KeyOf(cur.name, cur.guid)] > kMaxStores) return EFI_ABORTED;
    out.push_back(cur);
  }
}

}  // namespace smmvar
