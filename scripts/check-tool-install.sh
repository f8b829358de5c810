#!/usr/bin/env bash
# Installs the tool as make install does (the "tool" component of a build)
# into a fresh prefix, and under a DESTDIR, then runs what was installed: the
# installed smmvar, its man page through man -l, and its bash completion.
#   check-tool-install.sh BUILD_DIR WORK_DIR
set -eu
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --component tool --prefix "$prefix" >"$work/install.log"
# Only the tool, its page, its manual and its completion.
test "$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')" = \
  "./bin/smmvar ./share/bash-completion/completions/smmvar ./share/doc/smmvar/smmvar.md ./share/man/man1/smmvar.1 "
cmp "$prefix/share/doc/smmvar/smmvar.md" "$(dirname "$0")/../docs/smmvar.md"
"$prefix/bin/smmvar" --version
# The page renders, and names every command.
man -l "$prefix/share/man/man1/smmvar.1" >"$work/page.txt" 2>"$work/page.err"
test ! -s "$work/page.err" || { cat "$work/page.err"; exit 1; }
grep -q "boot add --label L --loader PATH" "$work/page.txt"
grep -q "^SMMVAR(1)" "$work/page.txt"
# The page names where the manual is installed.
grep -q "share/doc/smmvar/smmvar.md" "$work/page.txt"
# The completion under bash, as bash-completion loads it, over an image.
cd "$work"
"$prefix/bin/smmvar" create flash.img --size 64K >/dev/null
"$prefix/bin/smmvar" -i flash.img set Timeout --data-hex 0500
bash -c '
  source /usr/share/bash-completion/bash_completion 2>/dev/null || true
  source "$1/share/bash-completion/completions/smmvar"
  PATH=$1/bin:$PATH
  complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; _smmvar; printf "%s\n" "${COMPREPLY[@]}"; }
  echo "commands: $(complete_words smmvar se | tr "\n" " ")"
  echo "boot: $(complete_words smmvar boot mo | tr "\n" " ")"
  echo "options: $(complete_words smmvar get --gu | tr "\n" " ")"
  echo "guids: $(complete_words smmvar get --guid glo | tr "\n" " ")"
  echo "names: $(complete_words smmvar -i flash.img get Tim | tr "\n" " ")"
' bash "$prefix" >"$work/completion.txt"
cat "$work/completion.txt"
grep -qx "commands: set secureboot session " "$work/completion.txt"
grep -qx "boot: modify " "$work/completion.txt"
grep -qx "options: --guid " "$work/completion.txt"
grep -qx "guids: global " "$work/completion.txt"
grep -qx "names: Timeout " "$work/completion.txt"
# The installed binary beside the other tools: an OVMF VARS file read and
# imported, a key set made and a signed update written, a host error in the
# host's words, and efibootmgr run against the image.
ovmf=/usr/share/OVMF/OVMF_VARS_4M.ms.fd
if [ -f "$ovmf" ]; then
  "$prefix/bin/smmvar" -i "$ovmf" list 2>/dev/null | grep -q "NV,BS,RT,AT global:PK "
  "$prefix/bin/smmvar" create vm.img >/dev/null
  "$prefix/bin/smmvar" -i vm.img import "$ovmf" 2>/dev/null | grep -qx "imported 28 variable(s), 0 refused"
  "$prefix/bin/smmvar" -i vm.img secureboot status | grep -q "Microsoft Corporation KEK CA 2011"
fi
"$prefix/bin/smmvar" secureboot keygen keys --cn Install --time '2024-01-01 00:00:00' >/dev/null
"$prefix/bin/smmvar" secureboot sign db keys/db.esl --key keys/KEK.key --cert keys/KEK.crt --append \
  --time '2024-01-01 00:00:01' --out db-add.auth >/dev/null
sign-efi-sig-list -a -t '2024-01-01 00:00:01' -k keys/KEK.key -c keys/KEK.crt db keys/db.esl db-theirs.auth >/dev/null
cmp db-add.auth db-theirs.auth
test "$("$prefix/bin/smmvar" -i typo.img list 2>&1)" = "smmvar: typo.img: No such file or directory"
if [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ]; then
  "$prefix/bin/smmvar" -i flash.img run -- efibootmgr -t 7 >/dev/null
  "$prefix/bin/smmvar" -i flash.img boot list | grep -qx "Timeout: 7 seconds"
fi
# DESTDIR puts the same files under a staging root.
DESTDIR=$work/stage cmake --install "$build" --component tool --prefix /usr >/dev/null
test -x "$work/stage/usr/bin/smmvar"
test -f "$work/stage/usr/share/man/man1/smmvar.1"
test -f "$work/stage/usr/share/doc/smmvar/smmvar.md"
echo "installed smmvar works"
