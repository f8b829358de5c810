#include "smmvar/session/session_runner.h"

#include <algorithm>
#include <cstring>

#include "driver/comm_buffer.h"
#include "smmvar/machine/client.h"
#include "smmvar/base/json.h"
#include "smmvar/commands/refusal.h"
#include "smmvar/machine/session_access.h"

namespace smmvar {

// ---- results ------------------------------------------------------------------------

SessionResult& SessionResult::Text(std::string key, std::string value) {
  fields_.push_back({Field::Kind::Text, std::move(key), std::move(value)});
  return *this;
}

SessionResult& SessionResult::Number(std::string key, uint64_t value) {
  Field f{Field::Kind::Number, std::move(key)};
  f.number = value;
  fields_.push_back(std::move(f));
  return *this;
}

SessionResult& SessionResult::Bool(std::string key, bool value) {
  Field f{Field::Kind::Bool, std::move(key)};
  f.flag = value;
  fields_.push_back(std::move(f));
  return *this;
}

SessionResult& SessionResult::Status(EFI_STATUS status) { return Text("status", StatusName(status)).Number("statusValue", status); }

const SessionResult::Field* SessionResult::Find(const std::string& key) const {
  for (const Field& f : fields_)
    if (f.key == key) return &f;
  return nullptr;
}

std::string JsonLine(const SessionResult& r) {
  JsonWriter j;
  j.BeginObject();
  for (const SessionResult::Field& f : r.Fields()) {
    j.Key(f.key);
    if (f.kind == SessionResult::Field::Kind::Text) j.String(f.text);
    else if (f.kind == SessionResult::Field::Kind::Number) j.Number(f.number);
    else j.Bool(f.flag);
  }
  j.EndObject();
  return j.Line();
}

std::string ReadableLine(const SessionResult& r) {
  std::string s;
  if (const SessionResult::Field* st = r.Find("status")) s = st->text;
  for (const SessionResult::Field& f : r.Fields()) {
    if (f.key == "line" || f.key == "request" || f.key == "status" || f.key == "statusValue" || f.key == "attributesValue")
      continue;
    if (!s.empty()) s += "  ";
    s += f.key + ": ";
    if (f.kind == SessionResult::Field::Kind::Text) s += f.text.empty() && f.key == "data" ? "(none)" : f.text;
    else if (f.kind == SessionResult::Field::Kind::Number) s += std::to_string(f.number);
    else s += f.flag ? "yes" : "no";
  }
  return s + "\n";
}

// ---- the calls ------------------------------------------------------------------------

namespace {

uint64_t NameBytes(std::u16string_view name) { return 2 * (uint64_t(name.size()) + 1); }

// An 8-aligned request buffer of size bytes (vector of u64), zero-filled.
struct RequestBuffer {
  explicit RequestBuffer(size_t size) : words((size + 7) / 8 + 1, 0), size(size) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
  std::vector<uint64_t> words;
  size_t size;
};

// Delivers the request and answers its status: EFI_NO_RESPONSE when the SMI
// was not raised or the handler left the command code in place.
EFI_STATUS Deliver(Transport& t, RequestBuffer& b) {
  const uint64_t command = b.words[0];
  if (!t.Communicate(b.bytes(), b.size)) return EFI_NO_RESPONSE;
  if (b.words[0] == command) return EFI_NO_RESPONSE;
  return b.words[0];
}

struct GetCall {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t size = 0;
  uint32_t attributes = 0;
  Bytes data;
};

// GetVariable through the communication buffer: a data size field of
// dataSize, and a room of dataSize bytes after the name (none without buffer).
void CommGet(Transport& t, const SessionRequest& r, uint64_t dataSize, bool buffer, GetCall& c) {
  const uint64_t nameSize = NameBytes(r.name);
  const uint64_t room = buffer ? dataSize : 0;
  RequestBuffer b(sizeof(CommVariableHeader) + nameSize + room);
  CommVariableHeader h{};
  h.Command = COMM_GET_VARIABLE;
  h.Guid = r.guid;
  h.NameSize = nameSize;
  h.DataSize = dataSize;
  std::memcpy(b.bytes(), &h, sizeof h);
  Bytes name = Ucs2Bytes(r.name, true);
  std::memcpy(b.bytes() + sizeof h, name.data(), name.size());
  c.status = Deliver(t, b);
  if (c.status == EFI_NO_RESPONSE) return;
  std::memcpy(&h, b.bytes(), sizeof h);
  c.size = h.DataSize;
  c.attributes = h.Attributes;
  if (c.status == EFI_SUCCESS) {
    const uint8_t* v = b.bytes() + sizeof h + nameSize;
    c.data.assign(v, v + std::min(c.size, room));
  }
}

// GetVariable through the SMM VariableServices, each pointer as asked.
void SmmGet(const VariableServicesProtocol& v, const SessionRequest& r, uint64_t dataSize, bool buffer, GetCall& c) {
  std::u16string name = r.name;  // c_str() holds the terminator
  EFI_GUID guid = r.guid;
  UINT32 attributes = 0;
  UINTN size = dataSize;
  // A buffer of 0 bytes is still a buffer: a valid pointer, distinct from none.
  Bytes data(buffer ? std::max<uint64_t>(dataSize, 1) : 0);
  c.status = v.GetVariable(name.data(), &guid, r.noAttributes ? nullptr : &attributes, &size,
                           buffer ? data.data() : nullptr);
  c.size = size;
  c.attributes = attributes;
  if (c.status == EFI_SUCCESS) c.data.assign(data.begin(), data.begin() + std::min<uint64_t>(size, buffer ? dataSize : 0));
}

struct NextCall {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t size = 0;
  std::u16string name;
  EFI_GUID guid{};
};

// The caller's name buffer: the name with its terminator, cut to or padded to n bytes.
Bytes NameBuffer(std::u16string_view name, uint64_t n) {
  Bytes b = Ucs2Bytes(name, true);
  b.resize(n, 0);
  return b;
}

void CommNext(Transport& t, const Bytes& nameBuffer, const EFI_GUID& guid, NextCall& c) {
  RequestBuffer b(sizeof(CommNextNameHeader) + nameBuffer.size());
  CommNextNameHeader h{};
  h.Command = COMM_GET_NEXT_VARIABLE_NAME;
  h.NameSize = nameBuffer.size();
  h.Guid = guid;
  std::memcpy(b.bytes(), &h, sizeof h);
  if (!nameBuffer.empty()) std::memcpy(b.bytes() + sizeof h, nameBuffer.data(), nameBuffer.size());
  c.status = Deliver(t, b);
  if (c.status == EFI_NO_RESPONSE) return;
  std::memcpy(&h, b.bytes(), sizeof h);
  c.size = h.NameSize;
  if (c.status == EFI_SUCCESS) {
    c.name = Ucs2FromBytes(b.bytes() + sizeof h, std::min<uint64_t>(c.size, nameBuffer.size()));
    c.guid = h.Guid;
  }
}

void SmmNext(const VariableServicesProtocol& v, const Bytes& nameBuffer, const EFI_GUID& guid, NextCall& c) {
  // Exactly the caller's bytes (at least one, so that the pointer is valid);
  // u16 storage keeps the name 2-byte aligned.
  std::vector<char16_t> storage((nameBuffer.size() + 1) / 2 + (nameBuffer.empty() ? 1 : 0), 0);
  if (!nameBuffer.empty()) std::memcpy(storage.data(), nameBuffer.data(), nameBuffer.size());
  UINTN size = nameBuffer.size();
  EFI_GUID g = guid;
  c.status = v.GetNextVariableName(&size, storage.data(), &g);
  c.size = size;
  if (c.status == EFI_SUCCESS) {
    c.name = Ucs2FromBytes(reinterpret_cast<const uint8_t*>(storage.data()), std::min<uint64_t>(size, nameBuffer.size()));
    c.guid = g;
  }
}

void NameFields(SessionResult& out, const SessionRequest& r) {
  out.Text("name", Ucs2ToUtf8(r.name)).Text("guid", GuidText(r.guid));
}

}  // namespace

// ---- the runner -------------------------------------------------------------------------

void SessionRunner::Attach(BootedDriver* driver) {
  driver_ = driver;
  cursorName_.clear();
  cursorGuid_ = EFI_GUID{};
}

const VariableServicesProtocol* SessionRunner::Smm(std::string& reason) {
  SessionAccess* a = driver_->Session();
  const VariableServicesProtocol* v = a ? a->SmmVariableServices() : nullptr;
  if (!v) reason = "the SMM variable protocol is not installed (or this host gives no access to it)";
  return v;
}

bool SessionRunner::Get(const SessionRequest& r, SessionResult& out, std::string& reason) {
  const VariableServicesProtocol* smm = nullptr;
  if (r.smm && !(smm = Smm(reason))) return false;
  auto call = [&](uint64_t dataSize, bool buffer, GetCall& c) {
    if (smm) SmmGet(*smm, r, dataSize, buffer, c);
    else CommGet(driver_->Comm(), r, dataSize, buffer, c);
  };
  GetCall c;
  if (r.size || r.noBuffer) {
    call(r.size.value_or(0), !r.noBuffer, c);
  } else {
    call(0, false, c);
    if (c.status == EFI_BUFFER_TOO_SMALL && c.size <= kSessionMaxBuffer) {
      uint64_t needed = c.size;
      c = GetCall{};
      call(needed, true, c);
    }
  }
  out.Text("via", smm ? "smm" : "comm");
  NameFields(out, r);
  out.Status(c.status);
  if (c.status == EFI_NO_RESPONSE) return true;
  out.Number("size", c.size);
  // The attributes are an output of success and of EFI_BUFFER_TOO_SMALL only.
  if (!r.noAttributes && (c.status == EFI_SUCCESS || c.status == EFI_BUFFER_TOO_SMALL))
    out.Text("attributes", AttributesText(c.attributes)).Number("attributesValue", c.attributes);
  if (c.status == EFI_SUCCESS) out.Text("data", HexString(c.data));
  return true;
}

bool SessionRunner::Next(const SessionRequest& r, SessionResult& out, std::string& reason) {
  const VariableServicesProtocol* smm = nullptr;
  if (r.smm && !(smm = Smm(reason))) return false;
  const std::u16string& name = r.hasName ? r.name : cursorName_;
  const EFI_GUID& guid = r.hasName ? r.guid : cursorGuid_;
  auto call = [&](uint64_t n, NextCall& c) {
    Bytes buffer = NameBuffer(name, n);
    if (smm) SmmNext(*smm, buffer, guid, c);
    else CommNext(driver_->Comm(), buffer, guid, c);
  };
  NextCall c;
  if (r.size) {
    call(*r.size, c);
  } else {
    const uint64_t room = std::max<uint64_t>(512, NameBytes(name));
    call(room, c);
    if (c.status == EFI_BUFFER_TOO_SMALL && c.size > room && c.size <= kSessionMaxBuffer) {
      uint64_t needed = c.size;
      c = NextCall{};
      call(needed, c);
    }
  }
  out.Text("via", smm ? "smm" : "comm");
  out.Status(c.status);
  if (c.status == EFI_NO_RESPONSE) return true;
  out.Number("size", c.size);
  if (c.status == EFI_SUCCESS) {
    out.Text("name", Ucs2ToUtf8(c.name)).Text("guid", GuidText(c.guid));
    cursorName_ = c.name;
    cursorGuid_ = c.guid;
  } else if (c.status == EFI_NOT_FOUND) {
    // The enumeration is complete: the caller's name now begins with 0.
    cursorName_.clear();
    cursorGuid_ = EFI_GUID{};
  }
  return true;
}

bool SessionRunner::Raw(const SessionRequest& r, SessionResult& out, std::string& reason) {
  SessionAccess* a = driver_->Session();
  if (!a) {
    reason = "this host cannot place a raw communication buffer";
    return false;
  }
  Bytes buffer = r.data;
  const bool delivered = a->CommunicateAt(buffer.data(), buffer.size(), r.align);
  out.Number("size", buffer.size()).Number("align", r.align).Bool("delivered", delivered);
  // The handler starts the request at the address aligned up to a multiple of 8.
  const size_t skip = (8 - r.align) % 8;
  if (delivered && buffer.size() >= skip + 8) {
    const bool answered = std::memcmp(buffer.data() + skip, r.data.data() + skip, 8) != 0;
    out.Bool("answered", answered);
    if (answered) {
      EFI_STATUS st;
      std::memcpy(&st, buffer.data() + skip, 8);
      out.Status(st);
    }
  } else {
    out.Bool("answered", false);
  }
  out.Text("buffer", HexString(buffer));
  return true;
}

bool SessionRunner::Run(const SessionRequest& r, SessionResult& out, std::string& reason) {
  if (!driver_) {
    reason = "no driver is running";
    return false;
  }
  Client client(driver_->Comm());
  const VariableServicesProtocol* smm = nullptr;
  const bool viaSmm = r.smm && (r.verb == SessionVerb::Set || r.verb == SessionVerb::Delete || r.verb == SessionVerb::Query);
  if (viaSmm && !(smm = Smm(reason))) return false;
  switch (r.verb) {
    case SessionVerb::Get:
      return Get(r, out, reason);
    case SessionVerb::Next:
      return Next(r, out, reason);
    case SessionVerb::Set:
    case SessionVerb::Delete: {
      // delete is SetVariable with no data (and attributes 0 unless given).
      const Bytes& data = r.verb == SessionVerb::Set ? r.data : Bytes{};
      (void)driver_->TakeStatusCodes();  // those of earlier requests
      EFI_STATUS st;
      if (smm) {
        std::u16string name = r.name;
        EFI_GUID guid = r.guid;
        Bytes copy = data;
        st = smm->SetVariable(name.data(), &guid, r.attributes, copy.size(), copy.empty() ? nullptr : copy.data());
      } else {
        st = client.SetVariable(r.name, r.guid, r.attributes, data);
      }
      out.Text("via", smm ? "smm" : "comm");
      NameFields(out, r);
      out.Text("attributes", AttributesText(r.attributes)).Number("attributesValue", r.attributes);
      out.Number("size", data.size()).Status(st);
      // The check that refused it, as the driver reported it (refusal.h).
      if (EFI_ERROR(st))
        if (std::string check = FirstRefusalCheck(driver_->TakeStatusCodes()); !check.empty()) out.Text("check", check);
      return true;
    }
    case SessionVerb::Query: {
      VariableInfo info;
      EFI_STATUS st;
      if (smm) st = smm->QueryVariableInfo(r.attributes, &info.maximumStorageSize, &info.remainingStorageSize, &info.maximumVariableSize);
      else st = client.QueryVariableInfo(r.attributes, info);
      out.Text("via", smm ? "smm" : "comm");
      out.Text("attributes", AttributesText(r.attributes)).Number("attributesValue", r.attributes).Status(st);
      if (st == EFI_SUCCESS)
        out.Number("maximumStorageSize", info.maximumStorageSize)
            .Number("remainingStorageSize", info.remainingStorageSize)
            .Number("maximumVariableSize", info.maximumVariableSize);
      return true;
    }
    case SessionVerb::Lock:
      out.Text("via", "comm");
      NameFields(out, r);
      out.Status(client.RequestLock(r.name, r.guid));
      return true;
    case SessionVerb::Raw:
      return Raw(r, out, reason);
    case SessionVerb::ReadyToLock:
      out.Status(client.ReadyToLock());
      return true;
    case SessionVerb::ExitBootServices:
      out.Text("via", "comm").Status(client.ExitBootServices());
      return true;
    case SessionVerb::AllowAll: {
      SessionAccess* a = driver_->Session();
      const RuntimeAccessControlTable* t = a ? a->RuntimeAccessControl() : nullptr;
      if (!t || !t->SetRuntimeAccessRequired) {
        reason = "the RuntimeAccessControl table is not published (or this host gives no access to it)";
        return false;
      }
      out.Bool("allowAll", r.on).Status(t->SetRuntimeAccessRequired(r.on));
      return true;
    }
    case SessionVerb::Reboot:
    case SessionVerb::Help:
    case SessionVerb::Quit:
      break;
  }
  reason = "'" + r.word + "' is not a driver request";
  return false;
}

}  // namespace smmvar
