#!/usr/bin/env bash
# The AI key in a real Secret Service: a private session bus with an unlocked
# gnome-keyring, then the same save without any bus.
set -euo pipefail
# Argument: the build folder.
build="$(cd "${1:?build folder}" && pwd)"
tests="$build/ai_tests"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

dbus-run-session -- bash -c '
  echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  CORVANE_KEYRING_TEST=bus "$0" --gtest_filter=KeyringBus.*' "$tests"

env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY CORVANE_KEYRING_TEST=nobus "$tests" --gtest_filter=KeyringBus.*
