#!/bin/sh
# Runs the command in a network namespace of its own: only its loopback interface, up and
# carrying multicast, so the program's fixed ports and its mDNS advertisement never meet
# the machine's. Without the built program the specs only skip, and nothing is needed.
set -eu
if [ -z "${ZENTRIX_TEST_BINARY:-}" ]; then exec "$@"; fi
if [ "$(id -u)" -eq 0 ]; then flags=--net; else flags="--net --map-root-user"; fi
# shellcheck disable=SC2086
exec unshare $flags sh -c '
  ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec "$@"' sh "$@"
