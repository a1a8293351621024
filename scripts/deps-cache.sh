# shellcheck shell=bash
# The per-user cache of what install-deps fetches or builds that no checkout changes: the
# llama-server build, the unpacked npm artefacts, the private Node 20 and the test peers'
# node_modules. One entry per folder, ${XDG_CACHE_HOME:-~/.cache}/dorv/deps/<kind>/<key>, where
# the key names the version and the integrity of what went in (a tarball's digest, a
# lockfile's digest, the build flags), so an entry never changes once it exists: a new pin is a
# new key. Checkouts link to entries; a second checkout of the same commit fetches and builds
# nothing. Deleting the folder is safe: the next install-deps fills again what it needs.
#
# Sourced by the install scripts (bash), with the pinned npm fetch they share.

deps_cache_root() {
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/dorv/deps"
}

# deps_cache_fill KIND KEY COMMAND [ARGS...]: sets deps_cache_entry to the entry KIND/KEY,
# filling it first when it is missing. COMMAND runs with a fresh folder beside the entry as its
# last argument and fills it; only when it succeeds is that folder renamed into place, so an
# entry that exists is complete. A lock on the entry makes a second checkout that installs at
# the same moment wait for the first one's fill and then take its result, instead of
# fetching or building the same thing beside it. Returns COMMAND's failure. `set -e` does not
# hold inside COMMAND (it runs as the left side of `||`): it must return each step's failure.
deps_cache_fill() {
  # Bash's locals are seen by the functions called, COMMAND included: hence the prefix.
  local _dc_dir _dc_key=$2
  _dc_dir="$(deps_cache_root)/$1"
  shift 2
  deps_cache_entry="$_dc_dir/$_dc_key"
  [ -d "$deps_cache_entry" ] && return 0
  mkdir -p "$_dc_dir"
  local _dc_lock _dc_status=0
  exec {_dc_lock}> "$deps_cache_entry.lock"
  flock "$_dc_lock"
  if [ ! -d "$deps_cache_entry" ]; then
    # What a fill that was killed left behind; nobody else fills this entry while we hold the
    # lock.
    rm -rf "$deps_cache_entry".part.*
    local _dc_part
    _dc_part=$(mktemp -d "$deps_cache_entry.part.XXXXXX")
    chmod 755 "$_dc_part"
    "$@" "$_dc_part" || _dc_status=$?
    [ "$_dc_status" = 0 ] && { mv -T "$_dc_part" "$deps_cache_entry" || _dc_status=$?; }
    [ "$_dc_status" = 0 ] || rm -rf "$_dc_part"
  fi
  exec {_dc_lock}>&-
  return "$_dc_status"
}

# deps_cache_key TEXT...: a short digest of TEXT, for keys whose inputs are longer than a name.
deps_cache_key() {
  printf '%s\n' "$*" | sha256sum | cut -c1-16
}

# deps_cache_link TARGET LINK: makes LINK a symbolic link to TARGET, replacing whatever LINK was
# (a folder of an earlier layout included).
deps_cache_link() {
  local target=$1 link=$2
  [ "$(readlink "$link" 2> /dev/null)" = "$target" ] && return 0
  mkdir -p "$(dirname "$link")"
  rm -rf "$link"
  ln -sfn "$target" "$link"
}

# deps_npm_pack PACKAGE@VERSION SHA1 FOLDER: fetches the package's tarball with npm into FOLDER
# (which holds no other tarball) and prints its path, once its SHA-1 is the pinned SHA1; says so
# and fails otherwise. Nothing of a tarball is used before this check.
deps_npm_pack() {
  local package=$1 sha1=$2 folder=$3 tarball
  (cd "$folder" && npm pack --silent "$package" > /dev/null) || return
  tarball=$(ls "$folder"/*.tgz) || return
  if [ "$(sha1sum "$tarball" | cut -d' ' -f1)" != "$sha1" ]; then
    echo "install-deps: $package: tarball SHA-1 is not $sha1" >&2
    return 1
  fi
  echo "$tarball"
}
