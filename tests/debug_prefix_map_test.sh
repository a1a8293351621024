#!/usr/bin/env bash
# The debug information of a built object names its sources and compile folder relative to the
# checkout, never by an absolute path: objects come from the compiler cache that every checkout
# shares, so an absolute path there would be the path of whichever checkout compiled the object
# first, and a debugger would show that checkout's sources. An absolute path inside this
# checkout fails too: it is what every object gets without the map, and the cache hands it on.
#
#   debug_prefix_map_test.sh SOURCE-DIR OBJECT[;OBJECT...]   (the first object is checked)
set -euo pipefail

source_dir=$1
object=${2%%;*}
[ -f "$object" ] || { echo "FAIL: no object $object" >&2; exit 1; }
dump=$(readelf --debug-dump=info --dwarf-depth=1 "$object" 2> /dev/null)
names=$(printf '%s\n' "$dump" | sed -n 's/.*DW_AT_\(comp_dir\|name\) *:.*: \(.*\)$/\1 \2/p')
[ -n "$(printf '%s\n' "$names" | grep '^comp_dir ')" ] || { echo "FAIL: $object has no compile folder in its debug information" >&2; exit 1; }
status=0
while read -r kind path; do
  case $path in
    /*) echo "FAIL: $object: DW_AT_$kind $path is absolute, not relative to $source_dir" >&2; status=1 ;;
  esac
done <<< "$names"
[ "$status" = 0 ] && echo "debug prefix map: ok ($(printf '%s\n' "$names" | tr '\n' ' '))"
exit "$status"
