// SessionRunner: one request of `smmvar session` against the booted driver,
// with every argument as the script gave it, and the outputs of the call.
//
// Requests go through the communication buffer (the Client's Transport, or
// SessionAccess::CommunicateAt for `raw`) unless --smm sends them through the
// SMM variable protocol's VariableServices.  A request the handler left
// unanswered (its command code still in the status field, or no SMI raised)
// reads as EFI_NO_RESPONSE; only `raw` reports `answered` explicitly.
//
// Sizes:
//   * get --size N: a buffer of exactly N bytes and a data size of N; with
//     --no-buffer no buffer at all (over the communication buffer: the request
//     ends after the name) and a data size of N (default 0).  Without either,
//     "large enough": a first call with data size 0 and no buffer learns the
//     size, a second one with exactly that size is the answer shown (the
//     first one's when it was not EFI_BUFFER_TOO_SMALL).
//   * next --size N: a name buffer of exactly N bytes holding the current
//     name with its terminator, cut to N bytes or padded with zeros.  Without
//     it the buffer is 512 bytes or the name's size if larger, and one more
//     call with the size asked for follows an EFI_BUFFER_TOO_SMALL.
//
// `next` without NAME continues from the name the previous `next` returned;
// EFI_NOT_FOUND ends the enumeration, and the following `next` starts again
// from the empty name, as does the first one and the first one after a reboot.
#pragma once

#include <string>
#include <vector>

#include "driver/startup.h"
#include "smmvar/machine/session.h"
#include "smmvar/session/session_script.h"

namespace smmvar {

// The outputs of one request, in the order they are printed.
class SessionResult {
 public:
  struct Field {
    enum class Kind { Text, Number, Bool } kind;
    std::string key;
    std::string text;
    uint64_t number = 0;
    bool flag = false;
  };
  SessionResult& Text(std::string key, std::string value);
  SessionResult& Number(std::string key, uint64_t value);
  SessionResult& Bool(std::string key, bool value);
  // "status" (the EFI name) and "statusValue" (the number).
  SessionResult& Status(EFI_STATUS status);
  const std::vector<Field>& Fields() const { return fields_; }
  const Field* Find(const std::string& key) const;

 private:
  std::vector<Field> fields_;
};

// One JSON object on one line, newline-terminated.
std::string JsonLine(const SessionResult& r);
// For a person at a terminal: the status, then key: value pairs.
std::string ReadableLine(const SessionResult& r);

class SessionRunner {
 public:
  // The driver of the current boot; null while none runs.  A new boot starts
  // a new enumeration.
  void Attach(BootedDriver* driver);
  // Runs one request (not reboot, help or quit) and appends its outputs.
  // False with a reason when the request could not be made at all (no driver,
  // no SMM variable protocol ...).
  bool Run(const SessionRequest& r, SessionResult& out, std::string& reason);

 private:
  bool Get(const SessionRequest& r, SessionResult& out, std::string& reason);
  bool Next(const SessionRequest& r, SessionResult& out, std::string& reason);
  bool Raw(const SessionRequest& r, SessionResult& out, std::string& reason);
  const VariableServicesProtocol* Smm(std::string& reason);

  BootedDriver* driver_ = nullptr;
  // Where `next` without NAME continues.
  std::u16string cursorName_;
  EFI_GUID cursorGuid_{};
};

}  // namespace smmvar
