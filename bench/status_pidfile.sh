#!/usr/bin/env bash
# `--status` of a service whose status comes from its PID file (demoinit: an
# init-script service with a pidfile definition), as a whole process inside
# the private systemd of tests/e2e/sandbox, against a replay of exactly the
# external programs that path runs (counted by a wrapper bind-mounted over
# systemctl inside the sandbox only). Also the tool's peak resident memory
# (VmHWM, sampled until the process ends). Run by hand, as root:
#
#   bench/status_pidfile.sh BUILD_DIR [ROUNDS]
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/status_pidfile.sh BUILD_DIR [ROUNDS]}" && pwd)
ROUNDS=${2:-25}
E2E_STATE=$BUILD/e2e/bench-status-sandbox
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

bench_sandbox_up
install_tool "$BUILD" restartsrv_demoinit
TOOL=$TOOL_LINKS/restartsrv_demoinit
sb "$TOOL" >/dev/null 2>&1 # starts it

calls=$(record_calls "$TOOL" --status)
replay /run/status-replay.sh "$calls"

# Wall time in seconds, and the peak resident set of the process itself in KiB.
measure() {
  sb /usr/bin/python3 -c '
import os, sys, time
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open("/dev/null", os.O_WRONLY); os.dup2(fd, 1); os.dup2(fd, 2)
    os.execv(sys.argv[1], sys.argv[1:])
hwm = 0
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = max(hwm, int(line.split()[1]))
    except OSError:
        pass
print("%.6f %d" % (time.monotonic() - t0, hwm))' "$@"
}


: >"$BUILD/e2e/bench-status-tool"
: >"$BUILD/e2e/bench-status-base"
: >"$BUILD/e2e/bench-status-hwm"
for ((i = 0; i < ROUNDS; i++)); do
  read -r t h < <(measure "$TOOL" --status)
  echo "$t" >>"$BUILD/e2e/bench-status-tool"
  echo "$h" >>"$BUILD/e2e/bench-status-hwm"
  read -r t _ < <(measure /bin/bash /run/status-replay.sh)
  echo "$t" >>"$BUILD/e2e/bench-status-base"
done
t=$(median <"$BUILD/e2e/bench-status-tool")
b=$(median <"$BUILD/e2e/bench-status-base")
h=$(sort -g "$BUILD/e2e/bench-status-hwm" | tail -1)
n=$(grep -c . <<<"$calls" || true)
echo "restartsrv_demoinit --status (PID file), $ROUNDS rounds, medians:"
awk -v t="$t" -v b="$b" -v n="$n" 'BEGIN { printf "tool %.4f s   replay of its %d systemctl calls %.4f s   beyond them %+.2f ms\n", t, n, b, (t - b) * 1000 }'
echo "peak resident memory of the tool (largest VmHWM seen): $h KiB"
echo "systemctl calls made by --status:"
sed 's/^/  systemctl /' <<<"$calls"
