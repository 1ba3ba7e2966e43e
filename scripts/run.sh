#!/usr/bin/env bash
# Builds the application and starts it on the current desktop. Run as root on Debian 12 (to
# install the build dependencies). The application itself runs as the user named in
# LUMARO_RUN_AS, else as the user who called sudo (SUDO_USER), else as the caller.
# LUMARO_RUN_DRY=1 prints the command that would start the application instead of running it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${LUMARO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DLUMARO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target lumaro-calendar

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: set DISPLAY or WAYLAND_DISPLAY" >&2
  exit 1
fi

app=$(realpath "$build/app/lumaro-calendar")

# Prints the user to start the application as, or nothing to keep the caller.
target_user() {
  if [ -n "${LUMARO_RUN_AS:-}" ]; then
    echo "$LUMARO_RUN_AS"
  elif [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    echo "$SUDO_USER"
  fi
}

user=$(target_user)
if [ -z "$user" ] || [ "$user" = "$(id -un)" ]; then
  cmd=("$app" "$@")
else
  if ! entry=$(getent passwd "$user"); then
    echo "run.sh: no such user: $user" >&2
    exit 1
  fi
  IFS=: read -r _ _ uid _ _ home _ <<<"$entry"
  # The session's runtime folder (where the session bus listens) belongs to the user; one of
  # another user, such as root's, is of no use to them.
  runtime=${XDG_RUNTIME_DIR:-}
  if [ -z "$runtime" ] || [ "$(stat -c %u "$runtime" 2>/dev/null)" != "$uid" ]; then
    runtime=/run/user/$uid
    [ -d "$runtime" ] || runtime=
  fi
  # runuser without --login keeps the environment; pass the graphical session's variables on
  # explicitly, with the user's own home and runtime folder.
  session=(HOME="$home")
  for name in DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS; do
    if [ -n "${!name:-}" ]; then session+=("$name=${!name}"); fi
  done
  if [ -n "$runtime" ]; then session+=(XDG_RUNTIME_DIR="$runtime"); fi
  if [ "${LUMARO_RUN_DRY:-}" != 1 ] && ! runuser -u "$user" -- test -x "$app"; then
    echo "run.sh: $user cannot run $app; make the build folder readable by them" >&2
    exit 1
  fi
  cmd=(runuser -u "$user" -- env -u XDG_RUNTIME_DIR "${session[@]}" "$app" "$@")
fi

if [ "${LUMARO_RUN_DRY:-}" = 1 ]; then
  printf '%q ' "${cmd[@]}"
  echo
  exit 0
fi
exec "${cmd[@]}"
