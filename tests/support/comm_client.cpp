/*
 * Packs variable service calls into communication buffers, has the machine answer them in place
 * and unpacks the replies. A request is a fixed header, followed where the service needs it by the
 * zero-terminated UTF-16 name and then the value or room for one. Raw sends the buffer and tells
 * an answer from silence; calls that return more than a status then copy the header back out of
 * the same buffer. Nothing is kept between calls, so the position of an enumeration travels in the
 * caller's name and GUID.
 */
#include "support/comm_client.h"

#include <cstring>

#include "driver/comm_buffer.h"

namespace {

// Rounds up to whole 64-bit words: 41 bytes take 6. Raw is still given the exact byte count.
std::vector<uint64_t> Words(size_t bytes) { return std::vector<uint64_t>((bytes + 7) / 8, 0); }
uint8_t* At(std::vector<uint64_t>& w, size_t offset) { return reinterpret_cast<uint8_t*>(w.data()) + offset; }

size_t NameBytes(const std::u16string& name) { return 2 * (name.size() + 1); }

}  // namespace

EFI_STATUS CommClient::Raw(std::vector<uint64_t>& words, size_t size) {
  // The status is written over the command code, so the code must be saved before the call; an
  // unchanged first word means no answer.
  const uint64_t command = words[0];
  UINTN n = size;
  (void)m_.Communicate(words.data(), &n);
  return words[0] == command ? EFI_NO_RESPONSE : words[0];
}

CommGet CommClient::Get(const std::u16string& name, const EFI_GUID& guid, int64_t room) {
  if (room < 0) {
    // Recurses just once, as room is then 0. Success with an empty value and errors are final;
    // only EFI_BUFFER_TOO_SMALL brings the size for a second request.
    CommGet probe = Get(name, guid, 0);
    if (probe.status != EFI_BUFFER_TOO_SMALL) return probe;
    room = int64_t(probe.size);
  }
  const size_t nameSize = NameBytes(name);
  const size_t size = sizeof(CommVariableHeader) + nameSize + size_t(room);
  auto w = Words(size);
  CommVariableHeader h{};
  h.Command = COMM_GET_VARIABLE;
  h.Guid = guid;
  h.NameSize = nameSize;
  h.DataSize = UINT64(room);
  std::memcpy(At(w, 0), &h, sizeof h);
  std::memcpy(At(w, sizeof h), name.c_str(), nameSize);
  CommGet r{};
  r.status = Raw(w, size);
  std::memcpy(&h, At(w, 0), sizeof h);
  r.attributes = h.Attributes;
  r.size = h.DataSize;
  // A reported size above room would make the copy read past the buffer.
  if (r.status == EFI_SUCCESS && r.size <= UINT64(room)) {
    const uint8_t* p = At(w, sizeof h + nameSize);
    r.data.assign(p, p + r.size);
  }
  return r;
}

EFI_STATUS CommClient::Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
  const size_t nameSize = NameBytes(name);
  const size_t size = sizeof(CommVariableHeader) + nameSize + data.size();
  auto w = Words(size);
  CommVariableHeader h{};
  h.Command = COMM_SET_VARIABLE;
  h.Guid = guid;
  h.Attributes = attributes;
  h.NameSize = nameSize;
  h.DataSize = data.size();
  std::memcpy(At(w, 0), &h, sizeof h);
  std::memcpy(At(w, sizeof h), name.c_str(), nameSize);
  if (!data.empty()) std::memcpy(At(w, sizeof h + nameSize), data.data(), data.size());
  return Raw(w, size);
}

EFI_STATUS CommClient::Next(std::u16string& name, EFI_GUID& guid, UINT64 room) {
  const size_t size = sizeof(CommNextNameHeader) + room;
  auto w = Words(size);
  CommNextNameHeader h{};
  h.Command = COMM_GET_NEXT_VARIABLE_NAME;
  h.NameSize = room;
  h.Guid = guid;
  std::memcpy(At(w, 0), &h, sizeof h);
  // An empty name still sends its 2-byte terminator, which starts the enumeration; a name longer
  // than room is cut to stay inside the buffer.
  const size_t n = std::min<size_t>(NameBytes(name), room);
  std::memcpy(At(w, sizeof h), name.c_str(), n);
  EFI_STATUS s = Raw(w, size);
  std::memcpy(&h, At(w, 0), sizeof h);
  if (s == EFI_SUCCESS) {
    const char16_t* p = reinterpret_cast<const char16_t*>(At(w, sizeof h));
    name.assign(p, std::char_traits<char16_t>::length(p));
    guid = h.Guid;
  }
  return s;
}

// Each reply's name and GUID form the next request. Any status but EFI_SUCCESS ends the list, not
// just EFI_NOT_FOUND.
std::vector<CommName> CommClient::List() {
  std::vector<CommName> out;
  std::u16string name;
  EFI_GUID guid{};
  while (Next(name, guid) == EFI_SUCCESS) out.push_back({name, guid});
  return out;
}

CommQuery CommClient::Query(UINT32 attributes) {
  auto w = Words(sizeof(CommQueryInfoRequest));
  CommQueryInfoRequest q{};
  q.Command = COMM_QUERY_VARIABLE_INFO;
  q.Attributes = attributes;
  std::memcpy(At(w, 0), &q, sizeof q);
  CommQuery r{};
  r.status = Raw(w, sizeof q);
  // Request and reply share one struct, and the sizes are copied whatever the status, so callers
  // need to look at status first.
  std::memcpy(&q, At(w, 0), sizeof q);
  r.maximumStorageSize = q.MaximumVariableStorageSize;
  r.remainingStorageSize = q.RemainingVariableStorageSize;
  r.maximumVariableSize = q.MaximumVariableSize;
  return r;
}

EFI_STATUS CommClient::Lock(const std::u16string& name, const EFI_GUID& guid) {
  const size_t nameSize = NameBytes(name);
  const size_t size = sizeof(CommLockHeader) + nameSize;
  auto w = Words(size);
  CommLockHeader h{};
  h.Command = COMM_REQUEST_LOCK;
  h.NameSize = nameSize;
  h.Guid = guid;
  std::memcpy(At(w, 0), &h, sizeof h);
  std::memcpy(At(w, sizeof h), name.c_str(), nameSize);
  return Raw(w, size);
}
