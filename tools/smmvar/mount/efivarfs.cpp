#include "smmvar/mount/efivarfs.h"

#include <cerrno>
#include <set>

#include "smmvar/views/decode.h"

namespace smmvar {

namespace {

// The Linux crash-record GUID (pstore dumps): every name under it is removable.
constexpr EFI_GUID kLinuxCrashGuid = {0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};

// efivarfs's list of variables it creates without the immutable flag, in its
// own matching form: '*' ends a pattern and matches whatever follows.
constexpr const char16_t* kRemovableGlobalNames[] = {
    u"BootNext", u"BootOrder", u"Boot*",    u"DriverOrder", u"Driver*", u"ConIn",   u"ConInDev",      u"ConOut",
    u"ConOutDev", u"ErrOut",   u"ErrOutDev", u"Lang",       u"OsIndications", u"PlatformLang", u"Timeout",
};

bool MatchesPattern(std::u16string_view name, const char16_t* pattern) {
  for (size_t i = 0;; ++i) {
    char16_t c = pattern[i];
    if (c == u'*') return true;
    if (c == 0) return i == name.size();
    if (i >= name.size() || name[i] != c) return false;
  }
}

// A variable name that can stand in a directory as a file name.
bool UsableAsFileName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t c : name)
    if (c == u'/') return false;
  return true;
}

}  // namespace

int ErrnoOfStatus(EFI_STATUS status) {
  if (!EFI_ERROR(status)) return 0;
  switch (status) {
    case EFI_INVALID_PARAMETER: return EINVAL;
    // Linux answers EPERM for a write the firmware protects, as for an
    // immutable file: the caller may not change it.
    case EFI_WRITE_PROTECTED: return EPERM;
    case EFI_SECURITY_VIOLATION: return EACCES;
    // The memory-overwrite-request lock refuses with EFI_ACCESS_DENIED: a
    // permission answer too.
    case EFI_ACCESS_DENIED: return EACCES;
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_NOT_FOUND: return ENOENT;
    case EFI_DEVICE_ERROR: return EIO;
    // The driver did not answer the request at all.
    case EFI_NO_RESPONSE: return EIO;
    case EFI_ABORTED: return EINTR;
    // Every other status is EINVAL, as in Linux.
    default: return EINVAL;
  }
}

bool IsRemovableVariable(std::u16string_view name, const EFI_GUID& guid) {
  if (SameGuid(guid, kLinuxCrashGuid)) return true;
  if (!SameGuid(guid, kGlobalVariableGuid)) return false;
  for (const char16_t* p : kRemovableGlobalNames)
    if (MatchesPattern(name, p)) return true;
  return false;
}

EfivarFs::EfivarFs(Client& client, Options options, CommitFn commit)
    : client_(client), options_(options), commit_(std::move(commit)) {}

// ---- entries ------------------------------------------------------------------------

EfivarFs::Entry* EfivarFs::EntryOf(std::string_view fileName, uint64_t* inode) {
  std::u16string name;
  EFI_GUID guid;
  std::string reason;
  if (!ParseEfivarfsFileName(fileName, name, guid, reason) || !UsableAsFileName(name)) return nullptr;
  std::string canonical = EfivarfsFileName(name, guid);
  auto it = byName_.find(canonical);
  size_t index;
  if (it != byName_.end()) {
    index = it->second;
  } else {
    Entry e;
    e.name = name;
    e.guid = guid;
    e.fileName = canonical;
    e.immutable = !IsRemovableVariable(name, guid);
    index = entries_.size();
    entries_.push_back(std::move(e));
    byName_[canonical] = index;
  }
  if (inode) *inode = index + 2;
  return &entries_[index];
}

EfivarFs::Entry* EfivarFs::EntryOf(uint64_t inode) {
  if (inode < 2 || inode - 2 >= entries_.size()) return nullptr;
  return &entries_[inode - 2];
}

int EfivarFs::Probe(const Entry& e, uint64_t& dataSize) {
  // No room for the value: the driver answers EFI_BUFFER_TOO_SMALL with its size.
  Bytes none;
  dataSize = 0;
  EFI_STATUS st = client_.GetVariableOnce(e.name, e.guid, 0, nullptr, dataSize, none);
  if (st == EFI_BUFFER_TOO_SMALL || !EFI_ERROR(st)) return 0;
  return ErrnoOfStatus(st);
}

int EfivarFs::Stat(uint64_t inode, Entry& e, EfivarStat& out) {
  uint64_t dataSize = 0;
  int r = Probe(e, dataSize);
  if (r == ENOENT && e.pending) {
    out = {inode, 0, e.immutable};
    return 0;
  }
  if (r) return r;
  out = {inode, 4 + dataSize, e.immutable};
  return 0;
}

int EfivarFs::Commit() {
  if (!commit_) return 0;
  return commit_();
}

// ---- operations -----------------------------------------------------------------------

int EfivarFs::Lookup(std::string_view fileName, EfivarStat& out) {
  uint64_t inode;
  Entry* e = EntryOf(fileName, &inode);
  if (!e) return ENOENT;
  return Stat(inode, *e, out);
}

int EfivarFs::GetAttr(uint64_t inode, EfivarStat& out) {
  Entry* e = EntryOf(inode);
  if (!e) return ENOENT;
  return Stat(inode, *e, out);
}

int EfivarFs::List(std::vector<std::pair<std::string, uint64_t>>& out) {
  out.clear();
  std::vector<VariableName> names;
  EFI_STATUS st = client_.ListVariables(names);
  if (EFI_ERROR(st)) return ErrnoOfStatus(st);
  std::set<uint64_t> listed;
  for (const VariableName& v : names) {
    if (!UsableAsFileName(v.name)) continue;
    uint64_t inode;
    // A volatile and a non-volatile copy of one name are one file.
    Entry* e = EntryOf(EfivarfsFileName(v.name, v.guid), &inode);
    if (!e || !listed.insert(inode).second) continue;
    out.emplace_back(e->fileName, inode);
  }
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].pending && listed.insert(i + 2).second) out.emplace_back(entries_[i].fileName, i + 2);
  return 0;
}

int EfivarFs::Read(uint64_t inode, Bytes& content) {
  content.clear();
  Entry* e = EntryOf(inode);
  if (!e) return ENOENT;
  uint32_t attributes = 0;
  Bytes data;
  EFI_STATUS st = client_.GetVariable(e->name, e->guid, &attributes, data);
  if (st == EFI_NOT_FOUND && e->pending) return 0;
  if (EFI_ERROR(st)) return ErrnoOfStatus(st);
  content = EfivarfsEncode(attributes, data);
  return 0;
}

int EfivarFs::Open(uint64_t inode, bool forWrite) {
  Entry* e = EntryOf(inode);
  if (!e) return ENOENT;
  if (!forWrite) return 0;
  if (options_.readOnly) return EROFS;
  if (e->immutable) return EPERM;
  return 0;
}

int EfivarFs::Write(uint64_t inode, const uint8_t* data, size_t size) {
  Entry* e = EntryOf(inode);
  if (!e) return ENOENT;
  if (options_.readOnly) return EROFS;
  // The immutable flag was checked when the file was opened for writing (as
  // the kernel does); a file created by this very open is writable.
  if (size < 4) return EINVAL;
  uint32_t attributes = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  if (attributes & ~kEfivarfsAttributeMask) return EINVAL;
  if (size > options_.writeLimit) return EFBIG;
  if (guard_)
    if (int r = guard_()) return r;
  Bytes value(data + 4, data + size);
  EFI_STATUS st = client_.SetVariable(e->name, e->guid, attributes, value);
  if (EFI_ERROR(st)) return ErrnoOfStatus(st);
  // Written (or, for a write that deletes, gone): no longer a mere entry.
  e->pending = false;
  return Commit();
}

int EfivarFs::Create(std::string_view fileName, EfivarStat& out) {
  if (options_.readOnly) return EROFS;
  uint64_t inode;
  Entry* e = EntryOf(fileName, &inode);
  if (!e) return EINVAL;
  uint64_t dataSize;
  int r = Probe(*e, dataSize);
  if (r == 0 || e->pending) return EEXIST;
  if (r != ENOENT) return r;
  e->pending = true;
  // A new file gets efivarfs's flags afresh.
  e->immutable = !IsRemovableVariable(e->name, e->guid);
  out = {inode, 0, e->immutable};
  return 0;
}

int EfivarFs::Unlink(std::string_view fileName) {
  if (options_.readOnly) return EROFS;
  Entry* e = EntryOf(fileName, nullptr);
  if (!e) return ENOENT;
  uint64_t dataSize;
  int r = Probe(*e, dataSize);
  if (r == ENOENT && !e->pending) return ENOENT;
  if (r != 0 && r != ENOENT) return r;
  if (e->immutable) return EPERM;
  if (r == ENOENT) {  // an entry never written: nothing reaches the driver
    e->pending = false;
    e->immutable = !IsRemovableVariable(e->name, e->guid);
    return 0;
  }
  if (guard_)
    if (int r = guard_()) return r;
  EFI_STATUS st = client_.DeleteVariable(e->name, e->guid);
  if (EFI_ERROR(st)) return ErrnoOfStatus(st);
  e->pending = false;
  e->immutable = !IsRemovableVariable(e->name, e->guid);
  return Commit();
}

int EfivarFs::Truncate(uint64_t inode) {
  Entry* e = EntryOf(inode);
  if (!e) return ENOENT;
  if (options_.readOnly) return EROFS;
  if (e->immutable) return EPERM;
  return 0;
}

int EfivarFs::GetFlags(uint64_t inode, uint32_t& flags) {
  Entry* e = EntryOf(inode);
  if (!e) return ENOENT;
  flags = e->immutable ? kFsImmutableFlag : 0;
  return 0;
}

int EfivarFs::SetFlags(uint64_t inode, uint32_t flags) {
  Entry* e = EntryOf(inode);
  if (!e) return ENOENT;
  if (options_.readOnly) return EROFS;
  if (flags & ~kFsImmutableFlag) return EOPNOTSUPP;
  e->immutable = (flags & kFsImmutableFlag) != 0;
  return 0;
}

int EfivarFs::StatFs(EfivarFsInfo& out) {
  // As efivarfs: the non-volatile runtime store's figures, zero when the
  // driver does not answer them.
  out = {};
  VariableInfo info;
  EFI_STATUS st = client_.QueryVariableInfo(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                EFI_VARIABLE_RUNTIME_ACCESS,
                                            info);
  if (!EFI_ERROR(st)) out = {info.maximumStorageSize, info.remainingStorageSize};
  return 0;
}

}  // namespace smmvar
