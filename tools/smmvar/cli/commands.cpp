// The command table and the help texts made from it.
#include "smmvar/cli/commands.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "smmvar/base/json.h"
#include "smmvar/mount/mount.h"
#include "smmvar/commands/tool_internal.h"

#ifndef SMMVAR_VERSION
// Fallback for a build that does not define SMMVAR_VERSION itself. Whatever defines it must give a
// quoted string, because VersionText appends it to a std::string; with this fallback the version
// reads "smmvar 0.0.0".
#define SMMVAR_VERSION "0.0.0"
#endif

namespace smmvar {

namespace {

// Options that several commands share are defined once, so that their spelling and help text stay
// the same everywhere. The fields are the long name, the short letter (0 for none), the
// placeholder of the argument (nullptr for a plain flag) and the help text. The help writers below
// test the 0 and the nullptr to leave those parts out.
const OptSpec kGuid{"--guid", 'g', "G", "vendor GUID: registry form (dashes optional) or a name (global, db, shim ...)"};
const OptSpec kJson{"--json", 'j', nullptr, "print JSON (the shapes are in docs/smmvar.md)"};
// This and kLocked set the phase in which the request runs, so the two appear side by side in
// list, get, set and delete. The run and mount commands take kLocked but not this one: they have
// --boot-time for the opposite choice.
const OptSpec kRuntime{"--runtime", 0, nullptr, "send COMM_EXIT_BOOT_SERVICES first: run the request at OS runtime"};
const OptSpec kLocked{"--locked", 0, nullptr, "signal ready-to-lock first: run the request after the lock"};
// Do not put this one into a table entry by hand. WithAllowSqueeze appends it to every command
// named in kWritingCommands, and an entry that also listed it would show it twice in its help.
const OptSpec kAllowSqueeze{"--allow-squeeze", 0, nullptr,
                            "let a write into a full store drop variables to make room (the driver's last resort)"};
// The commands that write variables: each refuses a write that would squeeze
// (see "A full store" in docs/smmvar.md) unless --allow-squeeze.
const char* const kWritingCommands[] = {"set",      "import",   "edit",        "boot order",  "boot next",
                                        "boot add", "boot delete", "boot modify", "boot timeout", "secureboot enroll",
                                        "mount"};

// Takes the table by value, adds the option to its own copy and hands that back, so it can wrap
// the initializer list in Commands(). The match is on the full command name, "boot order" and not
// "boot". A name in kWritingCommands that equals no entry is passed over without a message, so
// renaming a command means changing both places.
std::vector<CommandSpec> WithAllowSqueeze(std::vector<CommandSpec> commands) {
  for (CommandSpec& c : commands)
    for (const char* name : kWritingCommands)
      if (std::string(c.name) == name) c.options.push_back(kAllowSqueeze);
  // The option was pushed to the end of each list, so --allow-squeeze comes last in the help of a
  // writing command, after the options its entry spells out.
  return commands;
}

// Separate from the global --force because here the flag has a narrower meaning. CommandHelp
// prints only a command's own options, so this text is what a reader of "help boot order" sees.
// The create and boot add entries carry their own wording for the same reason.
const OptSpec kForceBoot{"--force", 0, nullptr, "write it even if it names a missing option or one twice"};

// The order here is the order in which ToolHelp and HelpJson show the options. This vector is
// filled during static initialization, unlike the command table, which is built on the first call
// of Commands().
const std::vector<OptSpec> kGlobalOptions = {
    {"--image", 'i', "FILE", "the image (default: $SMMVAR_IMAGE, else ./nvram.img, made from the sample on first use)"},
    {"--area", 0, "OFFSET", "the store area to use when a ROM holds several (the offset of one of its areas)"},
    {"--area-size", 0, "N", "with --area: the region at OFFSET has areas of N bytes (a region the tool cannot find, as an erased one)"},
    {"--single-area", 0, nullptr, "one area, not a main and a backup area: for create, and with --area-size"},
    {"--wait", 0, "SECONDS", "how long to wait while another command holds the image (default 10; 0: not at all)"},
    {"--force", 0, nullptr, "write even where the command refuses to: an image that needs repair (see check), and the cases each command names"},
    kJson,
    {"--help", 'h', nullptr, "this help, or a command's help"},
    {"--version", 0, nullptr, "print the version"},
};

// NAME as every variable command takes it.
constexpr const char* kNameForms =
    "NAME is a variable name, or a name with its GUID as other tools print it: global:BootOrder\n"
    "(as list prints it), BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c (efivarfs) or\n"
    "8be4df61-93ca-11d2-aa0d-00e098032b8c-BootOrder (efivar).  With --guid NAME is taken as it stands.";

}  // namespace

// The vector has internal linkage, so this accessor is how other source files reach it. The
// reference is to the one shared table, and the caller must not expect a copy of its own.
const std::vector<OptSpec>& GlobalOptions() { return kGlobalOptions; }

// Answers from the same list that hands out --allow-squeeze, so the two cannot disagree: a command
// for which this is true also accepts that option. It needs the full name: "boot order" gives
// true, "boot" alone gives false. Names outside the list, such as "delete" and "boot dedupe", give
// false as well.
bool WritesVariables(const std::string& command) {
  for (const char* name : kWritingCommands)
    if (command == name) return true;
  // An unknown or empty name also ends here, so a false result does not show that the command
  // exists.
  return false;
}

// The table is built on the first call and is not changed afterwards. Callers may therefore keep
// references and pointers into it, as FindCommand's result does, for the rest of the run.
// Everything else here reads it through this function: lookup, word lists, text help and JSON.
const std::vector<CommandSpec>& Commands() {
  // Each entry gives name, usage, summary, own options, least and most operands, handler, details,
  // example, operand kind and the hidden flag. The two numbers follow the usage line: "diff A B"
  // has 2, 2 and "secureboot sign VAR [FILE]" has 1, 2. Trailing fields that an entry omits keep
  // their defaults. A space in a name makes it a member of a group. A new command that writes
  // variables should be named in kWritingCommands too.
  static const std::vector<CommandSpec> kCommands = WithAllowSqueeze({
      {"help", "help [COMMAND]", "the tool's help, or a command's", {}, 0, 2, CmdHelp, "",
       "smmvar help\nsmmvar help boot add", Operands::Command},
      {"create", "create (FILE | --in ROM --at OFFSET) [--size N] [--single-area] [--from-json LAYOUT] [--force]",
       "make a formatted store region, as a file or in the erased region of a ROM",
       {{"--size", 0, "N", "bytes per area (default 0x20000; K and M suffixes accepted)"},
        {"--from-json", 0, "LAYOUT", "variables and defaults stores to put in: a layout, or what 'list --json --verbose' prints"},
        {"--force", 0, nullptr, "replace FILE if it exists"},
        {"--in", 0, "ROM", "format the region inside ROM (a flash ROM dump) instead of making a file"},
        {"--at", 0, "OFFSET", "with --in: where the region starts (4 KiB aligned); its bytes must be erased"}},
       0, 1, CmdCreate,
       "The region is formatted as the driver formats it: a firmware volume header and the raw store\n"
       "file in each area, the first area in use, the second erased (in a ROM: retired, so that it is\n"
       "found as the first one's partner).  Then the driver boots over it once, as at a board's first\n"
       "boot: a ROM's factory defaults file is installed.  With --from-json the defaults stores go into\n"
       "a factory defaults file that the driver's own reset installs on that boot, and the variables are\n"
       "written through SetVariable.  In a ROM only the region's bytes change.",
       "smmvar create flash.img --size 64K\n"
       "smmvar create --in board.rom --at 0x300000 --size 64K\n"
       "smmvar list --json --verbose > vars.json && smmvar create copy.img --from-json vars.json",
       Operands::File},
      {"list", "list [--store S] [--verbose] [--runtime] [--locked]", "every variable, like dmpstore",
       {{"--store", 0, "S", "only variables of store S: main, StdDefaults, MfgDefaults, volatile"},
        {"--verbose", 'v', nullptr, "add a hex dump and a decoded view of well-known variables"}, kRuntime, kLocked},
       0, 0, CmdList, "Lists name, GUID, attributes, size and store of every variable the driver enumerates.",
       "smmvar list --store main\nsmmvar -i flash.rom list --verbose --json"},
      {"get", "get NAME [--guid G] [--out FILE | --hex | --raw | --string | --utf16]", "read one variable",
       {kGuid, {"--out", 'o', "FILE", "write the value to FILE"}, {"--hex", 0, nullptr, "print the value as hex digits"},
        {"--raw", 0, nullptr, "write the value's bytes to stdout"},
        {"--string", 0, nullptr, "print the value as ASCII text (a terminating NUL is left out)"},
        {"--utf16", 0, nullptr, "print the value as a UTF-16 string"}, kRuntime, kLocked},
       1, 1, CmdGet,
       "Without --guid the variable is looked up by name among all GUIDs; a name under several GUIDs\n"
       "needs one.  Without an output option the value is printed as a hex dump.\n",
       "smmvar get BootOrder --hex\nsmmvar get global:PlatformLang --string", Operands::VariableName},
      {"set",
       "set NAME [--guid G] [--attrs A] (--data-hex H | --data-file F | --string S [--nul] | --utf16 S | --auth FILE) [--append]",
       "write one variable",
       {kGuid, {"--attrs", 'a', "A", "attributes: NV,BS,RT,HR,AW,AT,AP or a number"},
        {"--data-hex", 0, "H", "the value as hex digits"}, {"--data-file", 0, "F", "the value is the contents of F"},
        {"--string", 0, "S", "the value is the bytes of S"},
        {"--nul", 0, nullptr, "with --string: add a terminating NUL"},
        {"--utf16", 0, "S", "the value is S in UCS-2, with a terminating 0x0000"},
        {"--auth", 0, "FILE", "the value is a signed .auth file (EFI_VARIABLE_AUTHENTICATION_2 + data); adds AT"},
        {"--append", 0, nullptr, "append to the value (adds AP)"}, kRuntime, kLocked},
       1, 1, CmdSet,
       "Without --guid an existing variable of that name (under one GUID only) is rewritten, and a new\n"
       "one must be a variable of the UEFI standard (BootOrder, Timeout, db ...): any other name needs\n"
       "its vendor's --guid.  Without --attrs an existing variable keeps its attributes, a standard\n"
       "variable gets the attributes the standard gives it, and any other NV,BS,RT.",
       "smmvar set Timeout --data-hex 0500\n"
       "smmvar set Lang --string eng\n"
       "smmvar set Serial --guid 6D1C3A5E-2F4B-4C8A-9E1D-7B3A5C9F0E21 --attrs NV,BS --string SN-1",
       Operands::VariableName},
      {"delete", "delete NAME [--guid G] [--auth FILE]", "delete one variable",
       {kGuid, {"--auth", 0, "FILE", "a signed .auth file with an empty payload, for authenticated variables"}, kRuntime,
        kLocked},
       1, 1, CmdDelete, "", "smmvar delete Boot0003\nsmmvar delete PK --auth noPK.auth", Operands::VariableName},
      {"edit", "edit NAME [--guid G] [--hex | --text]", "change one value in $EDITOR and write it back",
       {kGuid, {"--hex", 0, nullptr, "edit the value as hex digits (the default for a value that is not text)"},
        {"--text", 0, nullptr, "edit the value as ASCII text (the default for one that is)"}},
       1, 1, CmdEdit,
       "The value goes into a private temporary file that $VISUAL (else $EDITOR, else vi) opens; once\n"
       "the editor ends with status 0, the file's content is written back through SetVariable with the\n"
       "variable's own attributes.  A terminated string stays terminated; in hex, lines starting with\n"
       "# are left out.  A value that changed meanwhile is not overwritten.",
       "smmvar edit PlatformLang\nEDITOR='nano -w' smmvar edit BootOrder --hex", Operands::VariableName},
      {"diff", "diff A B", "the variables two images hold: added, removed and changed ones, with a hex diff", {}, 2, 2,
       CmdDiff, "Exit status 0 when both hold the same variables, 1 when they differ.",
       "smmvar diff before.img after.img\nsmmvar diff flash.rom nvram.img --json", Operands::Images},
      {"info", "info", "storage information and the image's layout", {}, 0, 0, CmdInfo,
       "QueryVariableInfo for the non-volatile and the volatile store, then the areas with their state\n"
       "bytes, header sizes, live, superseded and deleted bytes, GUID table use and the defaults stores.",
       "smmvar info\nsmmvar -i flash.rom --area 0x30000 info --json"},
      {"check", "check [--repair [--rollback]]", "verify an image, every problem with its offset",
       {{"--repair", 0, nullptr, "rebuild a damaged area header, run the driver's recovery and compaction, then check again"},
        {"--rollback", 0, nullptr, "with --repair: also where that loses the newest records (an older area, or a format)"}},
       0, 0, CmdCheck,
       "Exit status 0 only for a sound image (traces of an interrupted write, which the driver recovers,\n"
       "are listed as notes); problems give 1 (check) and bad input 2.  --repair works on a copy of the\n"
       "image and replaces the file with it in one step.",
       "smmvar check\nsmmvar -i damaged.img check --repair"},
      {"compact", "compact", "compact the main store", {}, 0, 0, CmdCompact,
       "Every live variable, newest value only, is copied into a fresh image written over the store\n"
       "(to the other area when there are two).",
       "smmvar compact"},
      {"reset-defaults", "reset-defaults", "boot once with STORE_FLAG_RESET_DEFAULTS, as a firmware's \"load defaults\"",
       {}, 0, 0, CmdResetDefaults,
       "Variables that have a default fall back to it; variables without one, the protected ones and\n"
       "the boot order stay.",
       "smmvar reset-defaults"},
      {"export", "export DIR [--all]", "write the variables as efivarfs files (Name-GUID: attributes + data)",
       {{"--all", 0, nullptr, "also the volatile variables the firmware makes at every boot (SetupMode ...)"}}, 1, 1,
       CmdExport,
       "The files load into another image with import, or into a running machine's efivarfs.",
       "smmvar export vars/\nsmmvar -i copy.img import vars/", Operands::Directory},
      {"import", "import (DIR | OVMF_VARS)", "write every efivarfs file of DIR, or every variable of an OVMF VARS file, through SetVariable", {}, 1, 1, CmdImport,
       "The defaults stores (StdDefaults, MfgDefaults) go in first, so that their variables come back in\n"
       "them.  Volatile variables (SetupMode, SecureBoot ... of a machine's dump) are skipped with a\n"
       "note: every boot makes its own.  Each refusal is reported with the variable's name; exit\n"
       "status 1 if any was refused.  A file is read as OVMF's variable store (a virtual machine's\n"
       "VARS file): every variable with its attributes, the keys PK last with their own timestamps,\n"
       "so that an image in setup mode takes them; OVMF's own certdb, VendorKeysNv and\n"
       "SecureBootEnable are left out with a note.",
       "smmvar -i fresh.img import vars/\nsmmvar import /sys/firmware/efi/efivars\n"
       "smmvar -i nvram.img import /usr/share/OVMF/OVMF_VARS_4M.ms.fd", Operands::File},
      {"secureboot status", "secureboot status", "Secure Boot mode and the keys of PK, KEK, db and dbx", {}, 0, 0,
       CmdSecureBootStatus, "", "smmvar secureboot status"},
      {"secureboot enroll",
       "secureboot enroll (--pk | --kek | --db | --dbx) FILE [--append] [--owner G] | --from STORE | --db-hash IMAGE | --dbx-hash IMAGE",
       "enroll a key, the keys of another store, or the hash of an EFI image",
       {{"--pk", 0, nullptr, "FILE goes into PK"}, {"--kek", 0, nullptr, "FILE goes into KEK"},
        {"--db", 0, nullptr, "FILE goes into db"}, {"--dbx", 0, nullptr, "FILE goes into dbx"},
        {"--append", 0, nullptr, "append (db and dbx)"},
        {"--owner", 0, "G", "owner GUID of the entry made from a certificate or an image hash"},
        {"--from", 0, "STORE", "copy db, dbx, KEK and PK (in that order) from another image or an OVMF VARS file"},
        {"--db-hash", 0, "IMAGE", "add the Authenticode SHA-256 of the PE image IMAGE (.efi) to db"},
        {"--dbx-hash", 0, "IMAGE", "add the Authenticode SHA-256 of the PE image IMAGE to dbx"}},
       0, 1, CmdSecureBootEnroll,
       "FILE is a signed .auth file, or, while the store allows unsigned key writes (setup mode), a\n"
       "certificate (PEM or DER) or an EFI_SIGNATURE_LIST (.esl), for which the tool makes the\n"
       "authenticated write itself.  A refused write says why: the signer that is not trusted, or\n"
       "a timestamp that is not later than the stored one.",
       "smmvar secureboot enroll --kek KEK.auth\nsmmvar secureboot enroll --db db.auth --append", Operands::File},
      {"secureboot keygen", "secureboot keygen DIR --cn NAME [--owner G] [--days N] [--time T]",
       "make a PK, KEK and db key set: keys, certificates, signature lists and signed updates",
       {{"--cn", 0, "NAME", "the certificates' common name: 'NAME PK', 'NAME KEK', 'NAME db'"},
        {"--owner", 0, "G", "owner GUID of the signature lists (default: a new random one, in DIR/GUID.txt)"},
        {"--days", 0, "N", "days the certificates are valid (default 3650)"},
        {"--time", 0, "T", "timestamp of the .auth files, YYYY-MM-DD HH:MM:SS in UTC (default: now)"}},
       1, 1, CmdSecureBootKeygen,
       "Writes into DIR (made if needed) for each of PK, KEK and db: NAME.key (RSA-2048, PEM, mode 0600),\n"
       "NAME.crt (PEM) and NAME.cer (DER) self-signed certificates, NAME.esl (an EFI_SIGNATURE_LIST of\n"
       "the certificate); the signed updates PK.auth and KEK.auth (signed by PK), db.auth (signed by KEK)\n"
       "and noPK.auth (the removal of PK, signed by PK); GUID.txt.  An existing file stops it before\n"
       "anything is written.",
       "smmvar secureboot keygen keys --cn 'My Machine'\n"
       "smmvar secureboot enroll --db keys/db.esl && smmvar secureboot enroll --kek keys/KEK.esl && smmvar secureboot enroll --pk keys/PK.esl",
       Operands::Directory},
      {"secureboot sign", "secureboot sign VAR [FILE | --hash IMAGE] --key K --cert C [--append] [--time T] [--out F] [--guid G]",
       "write the signed update (.auth) of a key database, as sign-efi-sig-list does",
       {{"--key", 0, "K", "the signer's private key (PEM or DER)"}, {"--cert", 0, "C", "the signer's certificate (PEM or DER)"},
        {"--append", 0, nullptr, "an update that appends (APPEND_WRITE, sign-efi-sig-list -a)"},
        {"--time", 0, "T", "the update's timestamp, YYYY-MM-DD HH:MM:SS in UTC (default: now; sign-efi-sig-list -t)"},
        {"--out", 'o', "F", "the .auth file to write (default: VAR.auth)"},
        {"--hash", 0, "IMAGE", "the payload is the Authenticode SHA-256 of the PE image IMAGE"},
        {"--owner", 0, "G", "owner GUID of the list made from a certificate or a hash"}, kGuid},
       1, 2, CmdSecureBootSign,
       "FILE is an EFI_SIGNATURE_LIST (.esl) or a certificate, which becomes one; without FILE and\n"
       "--hash the update is empty: the removal of VAR (noPK.auth).  The update carries the attributes\n"
       "NV,BS,RT,AT (and AP with --append) and a PKCS #7 SignedData over VAR, its GUID, the attributes,\n"
       "the timestamp and the payload: the bytes sign-efi-sig-list writes for the same key and time.",
       "smmvar secureboot sign db new-db.esl --key KEK.key --cert KEK.crt --append --out db-add.auth\n"
       "smmvar secureboot sign PK --key PK.key --cert PK.crt --out noPK.auth",
       Operands::File},
      {"secureboot delete-pk", "secureboot delete-pk --auth FILE", "remove PK with its signed removal: back to setup mode",
       {{"--auth", 0, "FILE", "an empty update of PK signed by the PK (noPK.auth of keygen or sign)"}}, 0, 0,
       CmdSecureBootDeletePk,
       "After a removal the image is in setup mode: the key databases take unsigned writes until a PK\n"
       "is enrolled again.  A refusal names the check the driver applied.",
       "smmvar secureboot delete-pk --auth keys/noPK.auth"},
      {"secureboot mok", "secureboot mok", "shim's MokList, MokListX and SbatLevel, as mokutil lists them", {}, 0, 0,
       CmdSecureBootMok,
       "The keys and hashes of MokList (mokutil --list-enrolled) and MokListX (--list-excluded), and the\n"
       "text of SbatLevel (--list-sbat-revocations); the runtime mirrors (MokListRT ...) when the stored\n"
       "variables are absent.  list --verbose and get --json show the same views.",
       "smmvar secureboot mok\nsmmvar get MokList --json"},
      {"boot list", "boot list", "BootOrder, BootNext, BootCurrent, Timeout and the load options", {}, 0, 0, CmdBootList,
       "Printed as efibootmgr -v prints them.", "smmvar boot list"},
      {"boot order", "boot order N,N... [--force]", "set BootOrder (hex option numbers)", {kForceBoot}, 1, 1,
       CmdBootOrder, "Every number must name an existing Boot#### and appear once, unless --force.",
       "smmvar boot order 2,1"},
      {"boot next", "boot next (N | --delete)", "set BootNext, or remove it",
       {{"--delete", 0, nullptr, "remove BootNext (efibootmgr -N)"}}, 0, 1, CmdBootNext, "",
       "smmvar boot next 2\nsmmvar boot next --delete", Operands::BootNumber},
      {"boot dedupe", "boot dedupe", "take the numbers BootOrder lists twice out of it (efibootmgr -D)", {}, 0, 0, CmdBootDedupe,
       "The first of each number stays where it is.", "smmvar boot dedupe"},
      {"boot delete", "boot delete N", "delete Boot#### and take it out of BootOrder", {}, 1, 1, CmdBootDelete, "",
       "smmvar boot delete 3", Operands::BootNumber},
      {"boot add",
       "boot add --label L --loader PATH [--disk-image IMG --part N | --device-path TEXT] [--optional-data HEX | --unicode TEXT] [--inactive] [--force]",
       "make a load option Boot#### and put it first in BootOrder",
       {{"--label", 'L', "L", "the description the boot menu shows"},
        {"--loader", 'l', "PATH", "the EFI program on the partition (\\EFI\\debian\\grubx64.efi; '/' works too)"},
        {"--disk-image", 'd', "IMG", "a disk image with a GUID or an MBR (msdos) partition table: the option points at its partition N"},
        {"--part", 'p', "N", "the partition of --disk-image, from 1"},
        {"--device-path", 0, "TEXT", "the device part of the path as text, as boot list prints it (PciRoot(0x0)/...)"},
        {"--optional-data", 0, "HEX", "bytes handed to the loader"},
        {"--unicode", 'u', "TEXT", "TEXT in UCS-2 handed to the loader, as efibootmgr -u does (a kernel's command line)"},
        {"--inactive", 0, nullptr, "make the option inactive"},
        {"--force", 0, nullptr, "add it even if an option with the same path and optional data exists"}},
       0, 0, CmdBootAdd,
       "The file path is HD(partition,GPT,partition GUID,first LBA,size)/File(PATH) for a partition of\n"
       "--disk-image, as efibootmgr builds it for a disk (HD(partition,MBR,disk signature,first LBA,size)\n"
       "on an MBR disk, logical partitions from 5), --device-path TEXT followed by File(PATH), or\n"
       "File(PATH) alone.  The option gets the lowest free number.  An option with the same path and\n"
       "optional data is refused (exit 1) unless --force.",
       "smmvar boot add --label debian --loader /EFI/debian/shimx64.efi --disk-image disk.img --part 1\n"
       "smmvar boot add -L Shell -l '\\EFI\\Shell.efi' --device-path 'PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0x0,0xffff,0x0)'"},
      {"boot modify", "boot modify N [--label L] [--active | --inactive]", "change the description or the active flag of Boot####",
       {{"--label", 'L', "L", "the new description"}, {"--active", 0, nullptr, "make the option active"},
        {"--inactive", 0, nullptr, "make the option inactive: the boot manager skips it"}},
       1, 1, CmdBootModify, "", "smmvar boot modify 2 --inactive\nsmmvar boot modify 1 --label 'Debian GNU/Linux'",
       Operands::BootNumber},
      {"boot timeout", "boot timeout SECONDS", "set Timeout: how long the boot menu waits", {}, 1, 1, CmdBootTimeout, "",
       "smmvar boot timeout 3"},
      {"map", "map [--svg FILE] [--png FILE]", "a picture of the store region: both areas, each record named",
       {{"--svg", 0, "FILE", "write an SVG picture to FILE"},
        {"--png", 0, "FILE", "write the picture as PNG to FILE (drawn by rsvg-convert, else ImageMagick's convert)"}},
       0, 0, CmdMap,
       "Both areas of the region, each byte range coloured by what it holds (header, live, superseded,\n"
       "deleted, debris, free, GUID table); in the picture each record range names its variable (in\n"
       "the range where the name fits, and in its tooltip).  Runs of rows holding only free space are\n"
       "folded into one row.  Without --svg and --png a text map is printed.",
       "smmvar map\nsmmvar map --svg store.svg --png store.png"},
      {"find", "find ROM", "the store areas inside a flash ROM, and OVMF variable stores", {}, 1, 1, CmdFind, "",
       "smmvar find flash.rom\nsmmvar find /usr/share/OVMF/OVMF_VARS_4M.ms.fd",
       Operands::File},
      {"run", "run [--read-only] [--boot-time] [--locked] -- COMMAND [ARGS...]",
       "run a command with the image's variables at /sys/firmware/efi/efivars, as efivarfs",
       {{"--read-only", 0, nullptr, "refuse every change; nothing is written to the image"},
        {"--boot-time", 0, nullptr, "do not send COMM_EXIT_BOOT_SERVICES: every variable visible, the boot-time rules"},
        kLocked},
       1, 4096, CmdRun,
       "COMMAND runs in a private mount namespace in which the image's variables are mounted at\n"
       "/sys/firmware/efi/efivars, as the kernel's efivarfs is (the mount of 'smmvar mount'), so that\n"
       "efibootmgr, efivar, mokutil, efi-readvar, efi-updatevar, bootctl ... work unchanged on the image;\n"
       "nothing outside it sees the mount.  It needs root, or unprivileged user namespaces (then the\n"
       "command runs as root of a user namespace).  The exit status is COMMAND's (127: it could not be\n"
       "run; 128+N: it ended by signal N).",
       "smmvar -i vm.img run -- efibootmgr -v\nsmmvar -i vm.img run -- efi-readvar -v db\n"
       "smmvar -i vm.img run --read-only -- mokutil --sb-state"},
      {"mount", "mount DIR [--boot-time] [--read-only] [--locked] [--foreground]",
       "the image's variables as a live efivarfs at DIR, for efibootmgr, efivar and mokutil",
       {{"--boot-time", 0, nullptr, "do not send COMM_EXIT_BOOT_SERVICES: every variable visible, the boot-time rules"},
        {"--read-only", 0, nullptr, "refuse every change; nothing is written to the image"}, kLocked,
        {"--foreground", 0, nullptr, "serve from this process until DIR is unmounted"}},
       1, 1, CmdMount,
       "Boots the driver over the image and keeps it running behind DIR until 'smmvar umount DIR'\n"
       "(or fusermount3 -u DIR) powers it off.  Every file operation is a request through the\n"
       "communication buffer; accepted changes are written to the image at once.  The Linux tools\n"
       "read such a directory through $EFIVARFS_PATH.",
       "smmvar mount /tmp/efivars\nEFIVARFS_PATH=/tmp/efivars/ efibootmgr -v\nsmmvar umount /tmp/efivars",
       Operands::Directory},
      {"umount", "umount DIR", "unmount an smmvar mount and wait until its driver is off", {}, 1, 1, CmdUmount, "",
       "smmvar umount /tmp/efivars", Operands::Directory},
      {"session", "session [SCRIPT] [--strict] [--no-write]", "boot once and run one request per line",
       {{"--strict", 0, nullptr, "stop at the first line that cannot be run (exit 2)"},
        {"--no-write", 0, nullptr, "leave the image file as it was (the driver still writes its flash)"}},
       0, 1, CmdSession,
       "Requests come from SCRIPT or standard input; each prints one JSON object.  At a terminal\n"
       "without SCRIPT an interactive prompt prints readable lines instead (--json forces JSON).\n"
       "Type 'help' for the requests; they are described in docs/smmvar.md.",
       "smmvar session checks.txt\necho 'get BootOrder global' | smmvar session", Operands::File},
      {"__complete", "__complete WORD...", "the words that may come next, for the shell's completion", {}, 0, 1000,
       CmdComplete, "", "", Operands::None, true},
  });
  // The entries stay in the order written above, and that order is visible: it is the order of the
  // help pages, of the JSON and of the word lists.
  return kCommands;
}

// Looks for the whole name, with the space for a command in a group: "boot add" finds an entry,
// "boot" alone finds none. Hidden commands are found too, since hiding affects only the listings.
// The pointer goes into the static table, so the caller does not own it and must not free it.
const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : Commands())
    if (name == c.name) return &c;
  // Callers have to test for this. It is the answer for a misspelt name and also for a bare group
  // word, which IsCommandGroup can tell apart.
  return nullptr;
}

// Searching backwards from position 0 can match only at the start, so rfind(..., 0) == 0 means
// "begins with". The added space makes the word end there: "boot" matches "boot list", but
// "secure" does not match "secureboot status", and "map" is no group because nothing follows it.
bool IsCommandGroup(const std::string& word) {
  for (const CommandSpec& c : Commands())
    if (std::string(c.name).rfind(word + " ", 0) == 0) return true;
  // An empty word ends up here as well: it would need a command name that begins with a space.
  return false;
}

// Collects what may stand first on a command line: the single-word commands and each group word
// once. The order is that of first appearance in the table, so "boot" stands where "boot list"
// does.
std::vector<std::string> FirstWords() {
  std::vector<std::string> words;
  for (const CommandSpec& s : Commands()) {
    // Without a space find returns npos, and substr then yields the whole name. So "boot list"
    // gives "boot" and "compact" gives "compact".
    const std::string first = std::string(s.name).substr(0, std::string(s.name).find(' '));
    // The search through the words already collected keeps a group from appearing once per member:
    // "boot order" adds nothing after "boot list" has put "boot" in. A linear search is enough for
    // a table of this size.
    if (!s.hidden && std::find(words.begin(), words.end(), first) == words.end()) words.push_back(first);
  }
  return words;
}

// Returns the second words of a group, in table order: for "boot" that is "list", "order", "next"
// and so on. The cut is at group.size() + 1 to skip the space, so "boot list" is cut at 5. A word
// that is no group gives an empty vector. Hidden entries are not filtered here; the one hidden
// command, __complete, is a single word and belongs to no group.
std::vector<std::string> GroupWords(const std::string& group) {
  std::vector<std::string> words;
  for (const CommandSpec& s : Commands())
    if (std::string(s.name).rfind(group + " ", 0) == 0) words.push_back(std::string(s.name).substr(group.size() + 1));
  return words;
}

// ---- help texts --------------------------------------------------------------------

namespace {

// Formats one option for the text help: the names on one line, the help text on the next, indented
// by eight spaces. With the help on its own line, long option names need no column width.
std::string OptionLine(const OptSpec& s) {
  std::string o = "  ";
  // The four spaces are as wide as "-g, ", so the long names line up whether or not there is a
  // short one: "  -g, --guid G" above "      --runtime". Starting from a std::string makes the +
  // append the letter; on a bare literal it would move the pointer.
  o += s.shortName ? std::string("-") + s.shortName + ", " : "    ";
  o += s.name;
  // A null placeholder marks a flag without an argument, so nothing follows the name.
  if (s.arg) o += std::string(" ") + s.arg;
  return o + "\n        " + s.help + "\n";
}

// Puts two spaces before each line, for the examples in CommandHelp. Every line of the result ends
// in a newline, even if the input's last line had none, and empty input gives an empty string.
std::string Indented(const std::string& lines) {
  std::string o;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) o += "  " + line + "\n";
  return o;
}

}  // namespace

// Builds the page for the whole tool: usage, the visible commands with their summaries, the global
// options, the forms of NAME and the exit codes. The options of single commands are not shown
// here; they are left to CommandHelp.
std::string ToolHelp() {
  std::ostringstream o;
  // The usage line names only some of the global options to stay short. The full set follows
  // further down, printed from kGlobalOptions.
  o << "usage: smmvar [--image FILE] [--area OFFSET] [--wait SECONDS] [--json] COMMAND [ARGS]\n\n"
       "Inspect, edit, check and enroll keys in flash images of the smmvar variable store.\n"
       "Every command that reads or writes variables boots the variable driver over the image and\n"
       "talks to it through its communication buffer, as the operating system does.\n\ncommands:\n";
  for (const CommandSpec& c : Commands()) {
    // Commands meant for the shell's completion and not for a person stay out of the list, though
    // FindCommand still finds them.
    if (c.hidden) continue;
    std::string n = c.name;
    // Pads the name to 19 characters so that the summaries start in one column: "boot list" has 9
    // and gets 10 spaces. A name of 19 or more gets a single space, as "secureboot delete-pk" with
    // its 20 does. The size test has to come first, because 19 - n.size() is unsigned and would
    // wrap to a huge count for a longer name.
    o << "  " << n << std::string(n.size() < 19 ? 19 - n.size() : 1, ' ') << c.summary << "\n";
  }
  o << "\noptions:\n";
  for (const OptSpec& s : kGlobalOptions) o << OptionLine(s);
  o << "\n" << kNameForms << "\n";
  o << "\nexit status: 0 success, 1 refused by the driver (or problems found), 2 bad usage or\n"
       "unreadable input.  See 'smmvar help COMMAND', smmvar(1) and docs/smmvar.md.\n";
  return o.str();
}

// Builds the page of one command from its table entry. Details, NAME forms, options and example
// are each left out, heading included, when the entry has none, so a plain command such as umount
// gets no empty sections.
std::string CommandHelp(const CommandSpec& c) {
  std::ostringstream o;
  std::string summary = c.summary;
  // The table keeps summaries in lower case and without a final full stop, because the command
  // lists print them as they are. Here they become a sentence: "compact the main store" turns into
  // "Compact the main store." The cast is needed since toupper is undefined for negative char
  // values, and the empty test protects summary[0].
  if (!summary.empty()) summary[0] = char(std::toupper(static_cast<unsigned char>(summary[0])));
  o << "usage: smmvar " << c.usage << "\n\n" << summary << ".\n";
  // Details may be null or an empty string, and both mean that there is nothing to print. The
  // pointer has to be tested before it is read; the example below is treated the same way.
  if (c.details && *c.details) o << "\n" << c.details << "\n";
  // The operand kind decides this and not the command's name, so a new command marked VariableName
  // gets the explanation without a change here. At present these are get, set, delete and edit.
  if (c.operands == Operands::VariableName) o << "\n" << kNameForms << "\n";
  if (!c.options.empty()) {
    o << "\noptions:\n";
    // For a writing command this list already holds --allow-squeeze, since the table was extended
    // when it was built. The global options are not repeated here.
    for (const OptSpec& s : c.options) o << OptionLine(s);
  }
  if (c.example && *c.example) o << "\nexample:\n" << Indented(c.example);
  return o.str();
}

// Builds the page for a bare group word such as "boot": each member's usage and summary, then one
// example per member. It does not check the word. For one that is no group only the headings come
// out, so ask IsCommandGroup first.
std::string GroupHelp(const std::string& group) {
  std::ostringstream o;
  o << "usage: smmvar " << group << " COMMAND [ARGS]\n\ncommands:\n";
  for (const CommandSpec& c : Commands()) {
    // The same "begins with the word and a space" test as in IsCommandGroup, so the members listed
    // are exactly the entries that make the word a group.
    if (std::string(c.name).rfind(group + " ", 0) != 0) continue;
    o << "  smmvar " << c.usage << "\n      " << c.summary << "\n";
  }
  o << "\nexample:\n";
  for (const CommandSpec& c : Commands())
    if (std::string(c.name).rfind(group + " ", 0) == 0 && c.example && *c.example) {
      // Only the first line of each example is used, to keep the page short: "boot next" has two
      // and contributes "smmvar boot next 2". The rest appear on the command's own page.
      std::istringstream in(c.example);
      std::string first;
      std::getline(in, first);
      o << "  " << first << "\n";
    }
  o << "\nSee 'smmvar help " << group << " COMMAND' for one command.\n";
  return o.str();
}

// Gives the help as JSON in one of two shapes. With a command it is that command's object alone;
// with nullptr it is an object with version, global options and all visible commands. A reader
// must know which one it asked for, since the single command has no version or wrapper around it.
std::string HelpJson(const CommandSpec* only) {
  JsonWriter j;
  // Both lambdas write into the one JsonWriter, so the order of calls is the order of the output.
  // This one writes an array as a value and therefore has to follow Key("options"). It serves the
  // global options and those of a command, so both have the same fields.
  auto options = [&](const std::vector<OptSpec>& v) {
    j.BeginArray();
    for (const OptSpec& o : v) {
      j.BeginObject().Field("name", o.name);
      // A missing short letter or argument leaves the field out instead of writing null. A reader
      // can tell a flag from an option with a value by whether "argument" is present.
      if (o.shortName) j.Field("short", std::string("-") + o.shortName);
      if (o.arg) j.Field("argument", o.arg);
      j.Field("help", o.help).EndObject();
    }
    j.EndArray();
  };
  auto command = [&](const CommandSpec& c) {
    // The usage in the table starts at the command's name, so "smmvar " is put in front here, as
    // the text pages do. The details text is not part of the JSON.
    j.BeginObject().Field("name", c.name).Field("usage", std::string("smmvar ") + c.usage).Field("summary", c.summary);
    j.Key("options");
    options(c.options);
    j.Key("examples").BeginArray();
    // Each line of the example becomes a string of its own, so "boot next" yields two. Empty lines
    // are dropped, and a null example is read as an empty text, so the array is present but may be
    // empty, as for __complete.
    for (const std::string& line : Split(c.example ? c.example : "", '\n'))
      if (!line.empty()) j.String(line);
    j.EndArray().EndObject();
  };
  // This has to return before the outer object is opened, because the command's object is the
  // whole document here. A hidden command passed in is written like any other; the hidden flag is
  // tested only in the full listing below.
  if (only) {
    command(*only);
    return j.str();
  }
  // The version value is the full text from VersionText, including the word "smmvar", and not the
  // bare number.
  j.BeginObject().Field("version", VersionText()).Key("options");
  options(kGlobalOptions);
  j.Key("commands").BeginArray();
  for (const CommandSpec& c : Commands())
    if (!c.hidden) command(c);
  j.EndArray().EndObject();
  return j.str();
}

// The same text serves the JSON help, so changing its form changes the "version" field there too.
// The first part has to be a std::string, since two literals cannot be joined with +.
std::string VersionText() { return std::string("smmvar ") + SMMVAR_VERSION; }

// ---- did you mean ------------------------------------------------------------------

namespace {

// Edits between a and b: insertions, deletions, substitutions and swaps of
// two neighbours ("lsit" is one swap from "list").
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
  // The extra row and column stand for the empty prefix, so empty strings need no special case:
  // the distance is then the length of the other string.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // From i characters to none takes i deletions. The next line does the same for insertions, and
  // together they give the loops below their starting values.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  // The table is filled row by row because a cell needs its left neighbour, the row above and, for
  // a swap, the row two above. All of these are finished by the time they are read.
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      // Characters are compared as they are, so a difference in case counts as an edit.
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three ways to get here, in order: delete a character of a, insert one of b, or put one
      // in place of the other, which is free when they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "lsit" and "list" this applies at i = 3, j = 3: "si" against "is". The steps above
      // give 2 there, and the swap gives d[1][1] + 1 = 1, which is also the final result. The
      // tests i > 1 and j > 1 must come first, because the line reads two places back in both
      // strings and in the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

// Picks the candidate nearest to a mistyped word, or returns an empty string if none is near
// enough. For "lsit" the limit is one edit and "list" is exactly one away, so it is suggested. The
// caller chooses the candidates, and passing a list such as that of FirstWords keeps hidden
// commands out of the suggestions.
std::string Suggest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  // Has no meaning until best is set: the test in the loop looks at best.empty() first, so this 0
  // is not taken for a perfect match.
  size_t bestDistance = 0;
  // A slip is at most two edits, and one for short words.
  const size_t limit = word.size() <= 4 ? 1 : 2;
  for (const std::string& c : candidates) {
    const size_t d = EditDistance(word, c);
    // The strict comparison keeps the earlier candidate when two are equally near: with "get"
    // listed before "set", "bet" suggests "get". The comma joins both assignments under the one
    // if, so the name and its distance change together.
    if (d <= limit && (best.empty() || d < bestDistance)) best = c, bestDistance = d;
  }
  // Still empty when every candidate was over the limit, so the caller should test for that before
  // it prints a suggestion.
  return best;
}

}  // namespace smmvar
