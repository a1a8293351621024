#!/usr/bin/env bash
# Runs a command inside a private desktop session: a D-Bus session bus, an X server (Xvfb),
# a private PulseAudio server with null sinks and an unlocked gnome-keyring of its own. Everything is
# started here and torn down when the command ends, so tests can use real peers.
set -euo pipefail

if [ "${DORV_IN_TEST_SESSION:-}" != "1" ]; then
  export DORV_IN_TEST_SESSION=1
  # -noreset: by default the X server starts over each time its last client leaves, and a client
  # that connects during that restart is dropped before its set-up is answered (its GTK does not
  # start). Tests come and go all the time, so on a loaded machine some connected in that window.
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" bash "$0" "$@"
fi

# The Node 20 that install-deps put in the deps folder where the machine's node is older.
repo=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$repo/.deps/node/bin/node" ] && export PATH="$repo/.deps/node/bin:$PATH"

runtime_dir=$(mktemp -d /tmp/dorv-session.XXXXXX)
chmod 700 "$runtime_dir"
export XDG_RUNTIME_DIR="$runtime_dir"
export DORV_TEST_RUNTIME_DIR="$runtime_dir"
# No accessibility bus: it only adds noise and start-up time to the tests.
export NO_AT_BRIDGE=1

# Waits until `ready` (a command) succeeds while the process `pid` lives: a loaded machine may
# take long to start a daemon, so the bound (two minutes) only catches one that never gets there.
# A daemon that died or never got ready ends the session with its reason and `log`, before any
# test runs against a session that lacks it.
wait_ready() {
  local what=$1 pid=$2 log=$3 ready=$4
  local deadline=$((SECONDS + 120))
  until $ready; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "test-session: $what exited before it was ready" >&2
      [ -s "$log" ] && tail -n 20 "$log" >&2
      exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "test-session: $what was not ready after 120 s" >&2
      [ -s "$log" ] && tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
}

cleanup() {
  [ -n "${pulse_pid:-}" ] && kill "$pulse_pid" 2>/dev/null || true
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true
  rm -rf "$runtime_dir"
}
trap cleanup EXIT

# PulseAudio with a null sink (its monitor is the "system audio"), a feedable microphone (what
# is played into dorv_mic_feed comes out of the default source dorv_mic) and a silent source.
if command -v pulseaudio >/dev/null; then
  cat > "$runtime_dir/pulse.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=dorv_null sink_properties=device.description=DorvNull
load-module module-null-sink sink_name=dorv_mic_feed sink_properties=device.description=DorvMicFeed
load-module module-remap-source source_name=dorv_mic master=dorv_mic_feed.monitor
load-module module-null-source source_name=dorv_silence
set-default-sink dorv_null
set-default-source dorv_mic
PA
  pulseaudio -n -F "$runtime_dir/pulse.pa" --daemonize=no --exit-idle-time=-1 \
    --disallow-exit --use-pid-file=no --log-target=file:"$runtime_dir/pulse.log" >/dev/null 2>&1 &
  pulse_pid=$!
  # Ready once the configuration's last line took effect: every sink and source is loaded.
  pulse_ready() {
    local info
    info=$(pactl info 2>/dev/null) || return 1
    grep -qx 'Default Sink: dorv_null' <<<"$info" && grep -qx 'Default Source: dorv_mic' <<<"$info"
  }
  wait_ready PulseAudio "$pulse_pid" "$runtime_dir/pulse.log" pulse_ready
fi

# gnome-keyring providing the Secret Service, its login keyring created and unlocked with a
# non-empty password, and its files in this session's private folder (XDG_DATA_HOME for the
# daemon only): no test ever touches a real keyring. The daemon stays in the foreground so it
# is ours to stop; it also ends with the session's bus.
if command -v gnome-keyring-daemon >/dev/null; then
  mkdir -p "$runtime_dir/keyring-data"
  keyring_password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  XDG_DATA_HOME="$runtime_dir/keyring-data" gnome-keyring-daemon --foreground --unlock --components=secrets \
    < <(printf '%s' "$keyring_password") >"$runtime_dir/keyring.log" 2>&1 &
  keyring_pid=$!
  # Ready once the daemon owns the Secret Service's name (asked of the bus itself: a call to the
  # name before that would have the bus start another daemon, on the user's real keyring) and
  # its default collection exists and is unlocked.
  keyring_ready() {
    local reply collection
    reply=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null) || return 1
    grep -q 'boolean true' <<<"$reply" || return 1
    reply=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null) || return 1
    collection=$(sed -n 's|^ *object path "\(/org/freedesktop/secrets/collection/[^"]*\)"$|\1|p' <<<"$reply")
    [ -n "$collection" ] || return 1
    reply=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets "$collection" \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null) || return 1
    grep -q 'boolean false' <<<"$reply"
  }
  wait_ready gnome-keyring "$keyring_pid" "$runtime_dir/keyring.log" keyring_ready
fi

"$@"
