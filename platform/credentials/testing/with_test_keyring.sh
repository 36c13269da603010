#!/bin/sh
# Runs a command on a private session bus with a gnome-keyring-daemon whose login keyring is
# unlocked (password kw-test-keyring), in a private home removed afterwards, so that tests
# running at the same time never share a keyring file. No display is passed on: an unlock
# prompt fails at once instead of waiting for a user.
#   with_test_keyring.sh COMMAND [ARG...]      (the command sees KW_KEYRING_TEST=1)
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/run" KW_KEYRING_TEST=1 \
  dbus-run-session -- sh -c 'printf kw-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
  sh "$@" || status=$?
exit "$status"
