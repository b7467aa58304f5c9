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
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "$0")/../tests/e2e/lib.sh"

"$E2E_SANDBOX" available >/dev/null || { echo "bench: namespaces unavailable" >&2; exit 1; }
"$E2E_SANDBOX" stop "$E2E_STATE" >/dev/null 2>&1 || true
trap '"$E2E_SANDBOX" stop "$E2E_STATE"' EXIT
"$E2E_SANDBOX" start "$E2E_STATE" >/dev/null
install_fixtures >/dev/null 2>&1
install_tool "$BUILD" restartsrv_demo
sb systemctl start demo.service

SYSTEMCTL=$(sb sh -c 'command -v systemctl')
TOOL=$TOOL_LINKS/restartsrv_demo

# Seconds taken by one run of the command inside the sandbox (the timing is
# taken inside too, so nsenter is not counted).
timed() {
  sb /bin/bash -c 's=$EPOCHREALTIME; "$@" >/dev/null 2>&1; rc=$?; e=$EPOCHREALTIME
    [ $rc = 0 ] || echo "bench: $* exited $rc" >&2
    awk -v s="$s" -v e="$e" "BEGIN { printf \"%.6f\n\", e - s }"' bench "$@"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The systemctl invocations of one tool run, one shell-quoted line each.
record_calls() {
  sb /bin/sh -c "
    set -e
    cp '$SYSTEMCTL' /run/systemctl.real
    printf '#!/bin/bash\nprintf \"%%q \" \"\$@\" >>/run/systemctl.calls; echo >>/run/systemctl.calls\nexec /run/systemctl.real \"\$@\"\n' >/run/systemctl.count
    chmod 0755 /run/systemctl.count
    : >/run/systemctl.calls
    mount --bind /run/systemctl.count '$SYSTEMCTL'
    '$TOOL' $* >/dev/null 2>&1 || true
    umount '$SYSTEMCTL'
    cat /run/systemctl.calls"
}

restart_calls=$(record_calls)
status_calls=$(record_calls --status)
replay() { # FILE CALLS: a script making the same calls in the same order
  sb /bin/sh -c "cat >$1" <<EOF
$(while IFS= read -r line; do echo "$SYSTEMCTL $line >/dev/null 2>&1"; done <<<"$2")
EOF
}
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
