# shellcheck shell=bash disable=SC2034 # the paths are for the scripts that source this
# Shared by tests/e2e/run and scripts/demo: driving the sandbox and putting
# the test fixtures and the tool into it. Source it after setting E2E_STATE
# (the sandbox's host-side state directory).

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_SANDBOX=$E2E_DIR/sandbox

# Paths inside the sandbox (all on its private tmpfs mounts).
TOOL_PATH=/usr/local/halyard/3rdparty/restartsrv/bin/restartsrv_base
FIXTURE_BIN=/usr/local/halyard/e2e/bin
FIXTURE_ETC=/usr/local/halyard/e2e/etc
TOOL_LINKS=/usr/local/halyard/e2e/sbin
SERVICE_DEFS=/etc/halyard/restartsrv/services
STARTUP_LOGS=/usr/local/halyard/logs/startup
ERROR_LOG=/usr/local/halyard/logs/error_log
SUSPEND_DIR=/var/halyard/chkservd/suspend

# Runs a command inside the sandbox.
sb() { "$E2E_SANDBOX" exec "$E2E_STATE" "$@"; }

# Daemons, init scripts (one per configuration file), units and service
# definitions. The definitions must be root's and not group/world-writable.
install_fixtures() {
  sb install -d -m 0755 "$FIXTURE_BIN" "$FIXTURE_ETC" "$TOOL_LINKS" "$SERVICE_DEFS"
  sb install -m 0755 "$E2E_DIR"/daemons/* "$FIXTURE_BIN/"
  sb install -m 0644 "$E2E_DIR"/initd/conf/*.conf "$FIXTURE_ETC/"
  local conf
  for conf in "$E2E_DIR"/initd/conf/*.conf; do
    sb install -m 0755 "$E2E_DIR/initd/lsb-daemon" "/etc/init.d/$(basename "$conf" .conf)"
  done
  sb install -m 0644 "$E2E_DIR"/units/*.service /etc/systemd/system/
  sb install -o root -g root -m 0644 "$E2E_DIR"/services/*.json "$SERVICE_DEFS/"
  # Loads the units and lets the SysV generator see the init scripts.
  sb systemctl daemon-reload
}

# install_tool BUILD_DIR NAME...: the built executable and its invocation names.
install_tool() {
  local build=$1
  shift
  sb install -D -m 0755 "$build/restartsrv_base" "$TOOL_PATH"
  local name
  for name in "$@"; do
    sb ln -sfn "$TOOL_PATH" "$TOOL_LINKS/$name"
  done
}
