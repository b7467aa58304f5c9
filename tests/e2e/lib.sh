# shellcheck shell=bash disable=SC2034 # the paths are for the scripts that source this
# Shared by tests/e2e/run and scripts/demo: driving the sandbox and putting
# the test fixtures and the tool into it. Source it after setting E2E_STATE
# (the sandbox's host-side state directory).

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# E2E_SANDBOX may name another sandbox script (the check that a missing
# sandbox fails a CI run points it at one that cannot be made).
E2E_SANDBOX=${E2E_SANDBOX:-$E2E_DIR/sandbox}

# Paths inside the sandbox (all on its private tmpfs mounts).
TOOL_PATH=/usr/local/halyard/3rdparty/restartsrv/bin/restartsrv_base
FIXTURE_BIN=/usr/local/halyard/e2e/bin
FIXTURE_ETC=/usr/local/halyard/e2e/etc
TOOL_LINKS=/usr/local/halyard/e2e/sbin
SERVICE_DEFS=/etc/halyard/restartsrv/services
STARTUP_LOGS=/usr/local/halyard/logs/startup
ERROR_LOG=/usr/local/halyard/logs/error_log
SUSPEND_DIR=/var/halyard/chkservd/suspend
MONITOR_CHECKS=/etc/halyard/chkserv.d
USER_DOMAINS=/etc/halyard/userdomains

# Runs a command inside the sandbox.
sb() { "$E2E_SANDBOX" exec "$E2E_STATE" "$@"; }

# Where the fixtures are unpacked inside the sandbox. They travel through a
# pipe rather than by their host path: the checkout or the build may lie under
# a directory that is private inside (/tmp), where that path shows nothing.
FIXTURE_STAGE=/run/halyard-e2e-fixtures

# Daemons, init scripts (one per configuration file), units and service
# definitions. The definitions must be root's and not group/world-writable.
install_fixtures() {
  tar -C "$E2E_DIR" -cf - daemons initd units services shim |
    sb sh -c 'rm -rf "$1" && mkdir -p "$1" && tar -C "$1" --no-same-owner -xf -' sh "$FIXTURE_STAGE"
  local stage=$FIXTURE_STAGE
  sb install -d -m 0755 "$FIXTURE_BIN" "$FIXTURE_ETC" "$TOOL_LINKS" "$SERVICE_DEFS"
  sb sh -c 'install -m 0755 "$1"/daemons/* "$2/"' sh "$stage" "$FIXTURE_BIN"
  sb sh -c 'install -m 0644 "$1"/initd/conf/*.conf "$2/"' sh "$stage" "$FIXTURE_ETC"
  local conf
  for conf in "$E2E_DIR"/initd/conf/*.conf; do
    sb install -m 0755 "$stage/initd/lsb-daemon" "/etc/init.d/$(basename "$conf" .conf)"
  done
  sb sh -c 'install -m 0644 "$1"/units/*.service /etc/systemd/system/' sh "$stage"
  sb sh -c 'install -o root -g root -m 0644 "$1"/services/*.json "$2/"' sh "$stage" "$SERVICE_DEFS"
  # The monitor's checks, as on a server the panel set up: a service of the
  # product's own without an installed rule needs one to count as installed
  # (a site definition's daemon is judged by its own unit, script or program).
  local def svc
  sb install -d -m 0755 "$MONITOR_CHECKS"
  for def in "$E2E_DIR"/services/*.json; do
    svc=$(basename "$def" .json)
    sb touch "$MONITOR_CHECKS/${svc,}"
  done
  # Loads the units and lets the SysV generator see the init scripts.
  sb systemctl daemon-reload
}

# install_tool BUILD_DIR NAME...: the built executable and its invocation names.
install_tool() {
  local build=$1
  shift
  sb sh -c 'mkdir -p "$(dirname "$1")" && cat >"$1.new" && chmod 0755 "$1.new" && mv -f "$1.new" "$1"' \
    sh "$TOOL_PATH" <"$build/restartsrv_base"
  local name
  for name in "$@"; do
    sb ln -sfn "$TOOL_PATH" "$TOOL_LINKS/$name"
  done
}

# why REASON...: a check of the scenario failed for REASON. Answers 1, for
# `check || why "..." || return 1`. The failure sticks: run_scenario fails
# the scenario even when a later statement's status replaced this one's (a
# forgotten `|| return 1`, or `&& why ... && return 1`, which never returns),
# or when why was called in a subshell ($(...), a pipeline).
FAIL_REASON=""
WHY_FILE=""
why() {
  FAIL_REASON=$*
  [ -z "$WHY_FILE" ] || [ -e "$WHY_FILE" ] || printf '%s' "$*" >"$WHY_FILE"
  return 1
}

# run_scenario FUNCTION FILE: runs the scenario FUNCTION in this shell and
# answers its status, or 1 when it gave why a reason and returned 0 all the
# same; FAIL_REASON is then that first reason. FILE keeps the first reason
# given, where a subshell's why can leave it too.
run_scenario() {
  WHY_FILE=$2
  rm -f "$WHY_FILE"
  "$1"
  judged $? "$WHY_FILE"
  local rc=$?
  WHY_FILE=""
  return $rc
}

# judged STATUS FILE: a scenario's verdict from its STATUS and the first
# reason why left in FILE: STATUS, or 1 when a reason was given and STATUS
# is 0 all the same. FAIL_REASON is kept when set, else the reason given.
judged() {
  local rc=$1
  if [ -e "$2" ]; then
    if [ "$rc" = 0 ]; then
      rc=1
      FAIL_REASON="$(cat "$2") (the scenario went on past this failed check)"
    fi
    [ -n "$FAIL_REASON" ] || FAIL_REASON=$(cat "$2")
  fi
  return "$rc"
}

# Kills a process and all its descendants, children first found then killed.
kill_tree() {
  local pid=$1 c
  for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do kill_tree "$c"; done
  kill -KILL "$pid" 2>/dev/null || true
}

# run_bounded NAME: runs the scenario in a subshell for at most its limit
# (SCENARIO_LIMITS[NAME], else SCENARIO_LIMIT seconds), with its files in
# WORK. Its failure reason comes back through a file. Each scenario has
# files of its own, emptied before it starts: a job a scenario left running
# gives its reasons to that scenario, never to the next one.
run_bounded() {
  local s=$1 limit=${SCENARIO_LIMITS[$1]:-$SCENARIO_LIMIT}
  local why_file="$WORK/why.$s" reason_file="$WORK/reason.$s"
  rm -f "$why_file" "$reason_file"
  (
    run_scenario "$s" "$why_file"
    rc=$?
    printf '%s' "$FAIL_REASON" >"$reason_file"
    exit $rc
  ) &
  local pid=$! end=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS >= end)); then
      kill_tree "$pid"
      wait "$pid" 2>/dev/null
      FAIL_REASON="did not finish within ${limit}s"
      return 1
    fi
    sleep 0.1
  done
  wait "$pid"
  local rc=$?
  FAIL_REASON=$(cat "$reason_file" 2>/dev/null)
  # An exit in the scenario leaves the subshell before run_scenario judges
  # it: the reasons given are looked at here again, however it ended.
  judged "$rc" "$why_file"
}

# late_why NAME: answers 1, with FAIL_REASON, when the scenario NAME, judged
# passed by run_bounded, has given a reason since (in a job it left running).
late_why() {
  local why_file="$WORK/why.$1"
  [ -e "$why_file" ] || return 0
  FAIL_REASON="$(cat "$why_file") (a check failed after the scenario had ended)"
  return 1
}
