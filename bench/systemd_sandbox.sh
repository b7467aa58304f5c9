#!/usr/bin/env bash
# Whole-process timings of the tool against the systemctl calls it has to make,
# for a running Type=simple unit (demo.service) in the private systemd of
# tests/e2e/sandbox. Run by hand, as root:
#
#   bench/systemd_sandbox.sh BUILD_DIR [ROUNDS]
#
# 1. restart: `restartsrv_demo` against `systemctl stop` followed by
#    `systemctl restart` of the same unit, and against a replay of every
#    systemctl invocation that the restart makes (the sleeps of its polling
#    waits are the tool's own);
# 2. status: `restartsrv_demo --status` against a replay of exactly the
#    systemctl invocations that the status path makes (counted by a wrapper
#    bind-mounted over systemctl inside the sandbox only).
# Both sides run inside the sandbox through the same nsenter, alternately, and
# the medians of ROUNDS runs (default 15) are compared.
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/systemd_sandbox.sh BUILD_DIR [ROUNDS]}" && pwd)
ROUNDS=${2:-15}
E2E_STATE=$BUILD/e2e/bench-sandbox
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

bench_sandbox_up
install_tool "$BUILD" restartsrv_demo
sb systemctl start demo.service

TOOL=$TOOL_LINKS/restartsrv_demo

# Seconds taken by one run of the command inside the sandbox (the timing is
# taken inside too, so nsenter is not counted).
timed() {
  sb /bin/bash -c 's=$EPOCHREALTIME; "$@" >/dev/null 2>&1; rc=$?; e=$EPOCHREALTIME
    [ $rc = 0 ] || echo "bench: $* exited $rc" >&2
    awk -v s="$s" -v e="$e" "BEGIN { printf \"%.6f\n\", e - s }"' bench "$@"
}

restart_calls=$(record_calls "$TOOL")
status_calls=$(record_calls "$TOOL" --status)
replay /run/status-replay.sh "$status_calls"
replay /run/restart-replay.sh "$restart_calls"

: >"$BUILD/e2e/bench-replay-restart"
: >"$BUILD/e2e/bench-tool-restart"
: >"$BUILD/e2e/bench-base-restart"
: >"$BUILD/e2e/bench-tool-status"
: >"$BUILD/e2e/bench-base-status"
for ((i = 0; i < ROUNDS; i++)); do
  timed "$TOOL" >>"$BUILD/e2e/bench-tool-restart"
  timed /bin/sh -c "$SYSTEMCTL stop demo.service && $SYSTEMCTL restart demo.service" >>"$BUILD/e2e/bench-base-restart"
  timed /bin/bash /run/restart-replay.sh >>"$BUILD/e2e/bench-replay-restart"
  timed "$TOOL" --status >>"$BUILD/e2e/bench-tool-status"
  timed /bin/bash /run/status-replay.sh >>"$BUILD/e2e/bench-base-status"
done

report() { # NAME TOOLFILE BASEFILE BASEDESC
  local t b
  t=$(median <"$2")
  b=$(median <"$3")
  awk -v n="$1" -v t="$t" -v b="$b" -v d="$4" 'BEGIN {
    printf "%-8s tool %.3f s   %s %.3f s   overhead %+.1f%%\n", n, t, d, b, (t - b) / b * 100 }'
}

echo "demo.service (Type=simple, running), $ROUNDS rounds, medians:"
report restart "$BUILD/e2e/bench-tool-restart" "$BUILD/e2e/bench-base-restart" "systemctl stop+restart"
report restart "$BUILD/e2e/bench-tool-restart" "$BUILD/e2e/bench-replay-restart" \
  "$(grep -c . <<<"$restart_calls") systemctl calls"
report status "$BUILD/e2e/bench-tool-status" "$BUILD/e2e/bench-base-status" \
  "$(grep -c . <<<"$status_calls") systemctl calls"
echo "systemctl calls made by a restart: $(grep -c . <<<"$restart_calls"); by --status: $(grep -c . <<<"$status_calls")"
echo "--status calls:"
sed 's/^/  systemctl /' <<<"$status_calls"
echo "restart calls:"
sed 's/^/  systemctl /' <<<"$restart_calls"
