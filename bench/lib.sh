# Shared by the sandbox benchmarks: sourced after BUILD and E2E_STATE are set.
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"

# Boots a fresh sandbox (torn down at exit) with the test fixtures installed.
bench_sandbox_up() {
  "$E2E_SANDBOX" available >/dev/null || { echo "bench: namespaces unavailable" >&2; exit 1; }
  "$E2E_SANDBOX" stop "$E2E_STATE" >/dev/null 2>&1 || true
  trap '"$E2E_SANDBOX" stop "$E2E_STATE"' EXIT
  "$E2E_SANDBOX" start "$E2E_STATE" >/dev/null
  install_fixtures >/dev/null 2>&1
  SYSTEMCTL=$(sb sh -c 'command -v systemctl')
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# record_calls TOOL ARGS...: the systemctl invocations of one run of TOOL, one
# shell-quoted line each, counted by a wrapper bind-mounted over systemctl
# inside the sandbox only.
record_calls() {
  local tool=$1
  shift
  sb /bin/sh -c "
    set -e
    cp '$SYSTEMCTL' /run/systemctl.real
    printf '#!/bin/bash\nprintf \"%%q \" \"\$@\" >>/run/systemctl.calls; echo >>/run/systemctl.calls\nexec /run/systemctl.real \"\$@\"\n' >/run/systemctl.count
    chmod 0755 /run/systemctl.count
    : >/run/systemctl.calls
    mount --bind /run/systemctl.count '$SYSTEMCTL'
    '$tool' $* >/dev/null 2>&1 || true
    umount '$SYSTEMCTL'
    cat /run/systemctl.calls"
}

# replay FILE CALLS: writes a script in the sandbox that makes the same calls
# in the same order.
replay() {
  local line script=""
  while IFS= read -r line; do script+="$SYSTEMCTL $line >/dev/null 2>&1"$'\n'; done <<<"$2"
  sb /bin/sh -c "cat >$1" <<<"$script"
}
