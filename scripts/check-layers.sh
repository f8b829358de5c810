#!/usr/bin/env bash
# The folders of SRC form layers, lowest first:
#   platform  state  store  writer  secureboot  services  driver
# A file may include headers of its own folder and of the folders below it,
# never of one above.  Prints the folder include graph (one edge a line, with
# the number of includes), then fails on an include that goes up the order,
# on an include of or from a folder the order does not name, and on any cycle
# of the graph.
# The tool's folders are held the same way, with their own order and the
# prefix their includes carry ("smmvar/image/image.h"):
#   check-layers.sh [--expect-failure] [--order "A B ..."] [--prefix P/] SRC
set -u
expect_failure=0
order="platform state store writer secureboot services driver"
prefix=""
while [ $# -gt 1 ]; do
  case "$1" in
    --expect-failure) expect_failure=1; shift ;;
    --order) order=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    *) break ;;
  esac
done
src=$1

# "from to" for every quoted include that names another folder of SRC.
edges=$(cd "$src" && grep -r -H -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$prefix[^\"/]+/" --include='*.h' --include='*.cpp' . \
        | sed -E "s|^\./([^/]+)/[^:]*:[[:space:]]*#[[:space:]]*include[[:space:]]*\"$prefix([^\"/]+)/.*|\1 \2|" \
        | awk '$1 != $2' | sort)

status=0
echo "layers: folder include graph of $src (from -> to: includes)"
echo "$edges" | uniq -c | awk 'NF == 3 {printf "  %s -> %s: %d\n", $2, $3, $1}'

rank() {
  local i=0 f
  for f in $order; do
    if [ "$f" = "$1" ]; then echo $i; return; fi
    i=$((i + 1))
  done
  echo -1
}

while read -r from to; do
  [ -z "$from" ] && continue
  rf=$(rank "$from") rt=$(rank "$to")
  if [ "$rf" -lt 0 ] || [ "$rt" -lt 0 ]; then
    echo "layers: $from -> $to: a folder outside the order ($order)"
    status=1
  elif [ "$rt" -gt "$rf" ]; then
    echo "layers: $from -> $to goes up the order ($order):"
    (cd "$src" && grep -r -n -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$prefix$to/" "$from" | sed 's/^/    /')
    status=1
  fi
done < <(echo "$edges" | uniq)

# tsort names the folders of a cycle on its standard error.
if ! loops=$(echo "$edges" | uniq | tsort 2>&1 >/dev/null) || [ -n "$loops" ]; then
  echo "layers: the folder include graph has a cycle:"
  echo "$loops" | sed 's/^/    /'
  status=1
fi

if [ $expect_failure = 1 ]; then
  if [ $status = 0 ]; then echo "layers: expected $src to be refused, but it passed"; exit 1; fi
  echo "layers: $src refused as expected"; exit 0
fi
[ $status = 0 ] && echo "layers: every include of $src goes down the order"
exit $status
