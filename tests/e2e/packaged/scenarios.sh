# shellcheck shell=bash
# Scenarios with Debian's own daemons (nginx, exim4, OpenSSH, cron, apache2), as
# scripts/setup installed them on the host without starting them, driven
# through the tool's built-in definitions: no site definition is involved.
# Sourced by tests/e2e/run.

# packaged_ready NAME: the daemon's private files are (again) the host's,
# with loopback-only listening; exim4 also gets Debian's init script.
packaged_ready() {
  local name=$1
  if [ "$name" = exim4 ]; then
    [ -x /etc/init.d/exim4 ] || why "exim4 is not installed on the host (scripts/setup installs it)" || return 1
    sb sh -c 'cat >/etc/init.d/exim4 && chmod 0755 /etc/init.d/exim4' </etc/init.d/exim4
  fi
  sb sh -s "$name" <"$E2E_DIR/packaged/daemon-setup" >>"$TRANSCRIPT" 2>&1 ||
    why "$name could not be readied in the sandbox" || return 1
}

# packaged_pid WORD: the daemon's PID from its PID file, when it runs.
packaged_pid() {
  local p
  p=$(pid_from "${PACKAGED_PIDFILE[$1]}")
  alive "$p" && echo "$p"
}

declare -A PACKAGED_PIDFILE=([nginx]=/run/nginx.pid [exim]=/run/exim4/exim.pid [sshd]=/run/sshd.pid
  [crond]=/run/crond.pid [httpd]=/run/apache2/apache2.pid)

# packaged_lifecycle WORD RELOADS: start, status, check, restart (a new
# main process), reload (the same one) or its refusal, KILLed then restarted,
# stop.
packaged_lifecycle() {
  local word=$1 reloads=$2 pid old
  tool "stop$word"
  tool "restartsrv_$word"
  expect_rc 0 || return 1
  expect_out "\\b$word\\b.*\\bstarted\\b" "the started phrase" || return 1
  pid=$(packaged_pid "$word") || why "no $word daemon after the start" || return 1
  tool "restartsrv_$word" --status
  expect_rc 0 || return 1
  expect_out "PID $pid\\b" "the daemon's PID $pid in the status" || return 1
  tool "restartsrv_$word" --check
  expect_rc 0 || return 1
  expect_out "Service check: $word is up" "the check's up line" || return 1
  old=$pid
  tool "restartsrv_$word"
  expect_rc 0 || return 1
  expect_out "\\b$word\\b.*\\brestarted\\b" "the restarted phrase" || return 1
  pid=$(packaged_pid "$word") || why "no $word daemon after the restart" || return 1
  [ "$pid" != "$old" ] && gone "$old" || why "restart: daemon $old -> $pid, expected a new one" || return 1
  tool "restartsrv_$word" --reload
  expect_rc 0 || return 1
  if [ "$reloads" = yes ]; then
    expect_no_out 'does not support reload' "a refusal" || return 1
    wait_for 5 alive "$pid" || why "the reload ended daemon $pid" || return 1
  else
    expect_out 'does not support reload' "the refusal of the reload" || return 1
  fi
  sb kill -KILL "$pid"
  wait_for 5 gone "$pid" || why "daemon $pid outlived KILL" || return 1
  tool "restartsrv_$word"
  expect_rc 0 || return 1
  old=$pid
  pid=$(packaged_pid "$word") || why "no $word daemon after a restart of the KILLed one" || return 1
  tool "stop$word"
  expect_rc 0 || return 1
  expect_out "\\b$word\\b.*\\bstopped\\b" "the stopped phrase" || return 1
  wait_for 5 gone "$pid" || why "daemon $pid still runs after the stop" || return 1
  tool "restartsrv_$word" --status
  expect_rc 255
}

# packaged_stale_pidfile WORD: the PID file names a process that is not the
# daemon (a reused number, started after the file was written): down, never
# signalled, and a start brings the daemon up beside it.
packaged_stale_pidfile() {
  local word=$1 file=${PACKAGED_PIDFILE[$1]} other pid
  tool "stop$word"
  other=$(sb sh -c 'sleep 60 </dev/null >/dev/null 2>&1 & echo $!')
  alive "$other" || why "no stand-in process" || return 1
  sb sh -c "mkdir -p \$(dirname $file) && echo $other >$file && touch -d '-30 seconds' $file"
  tool "restartsrv_$word" --status
  local status_rc=$RC
  tool "restartsrv_$word"
  local start_rc=$RC start_out=$OUT
  pid=$(packaged_pid "$word")
  alive "$other" || why "the stand-in $other named by the stale PID file was ended" || return 1
  sb kill -KILL "$other"
  [ "$status_rc" = 255 ] || why "--status with the stale PID file: exit $status_rc, expected 255" || return 1
  RC=$start_rc OUT=$start_out
  expect_rc 0 || return 1
  [ -n "$pid" ] && [ "$pid" != "$other" ] || why "no $word daemon after the start" || return 1
  tool "stop$word"
  expect_rc 0
}

# packaged_broken_config WORD FILE LINE ERROR: with LINE added to FILE the
# daemon refuses to start: its own error (ERROR) is shown, exit 255, no
# claim that it runs.
packaged_broken_config() {
  local word=$1 file=$2 line=$3 error=$4
  tool "stop$word"
  sb sh -c "printf '%s\n' '$line' >>$file"
  tool "restartsrv_$word"
  expect_rc 255 || return 1
  expect_out "$error" "the daemon's own error /$error/" || return 1
  expect_no_out "\\b$word\\b.*\\b(re)?started\\b|is running" "a claim that it runs"
}

# packaged_config_test WORD FILE LINE ERROR [first]: with LINE added to FILE
# (at its end, or as its first line) while the daemon runs, a restart and a
# reload fail (255, the daemon's own ERROR, the record's result
# config-invalid) and leave that very daemon running; --skip-config-test goes
# ahead, stopping it, and the start fails.
packaged_config_test() {
  local word=$1 file=$2 line=$3 error=$4 where=${5:-last} pid
  tool "restartsrv_$word"
  expect_rc 0 || return 1
  pid=$(packaged_pid "$word") || why "no $word daemon after the start" || return 1
  if [ "$where" = first ]; then
    sb sed -i "1i $line" "$file"
  else
    sb sh -c "printf '%s\n' '$line' >>$file"
  fi
  tool "restartsrv_$word"
  expect_rc 255 || return 1
  expect_out "$error" "the daemon's own error /$error/" || return 1
  expect_out 'Services::ConfigInvalid' "the failure kind" || return 1
  expect_no_out "\\b$word\\b.*\\brestarted\\b" "a claim that it was restarted" || return 1
  [ "$(packaged_pid "$word")" = "$pid" ] || why "the restart replaced or ended daemon $pid" || return 1
  tool "restartsrv_$word" --reload --json
  expect_rc 255 || return 1
  json_record || return 1
  expect_rec result config-invalid && expect_rec action reload || return 1
  [ "$(packaged_pid "$word")" = "$pid" ] || why "the reload replaced or ended daemon $pid" || return 1
  tool "restartsrv_$word" --skip-config-test
  expect_rc 255 || return 1
  expect_no_out 'Services::ConfigInvalid' "a configuration test that should have been skipped" || return 1
  gone "$pid" || why "--skip-config-test: daemon $pid was not stopped" || return 1
}

packaged_nginx_lifecycle() { # Debian's nginx by its unit: start, status, check, restart, reload, KILLed, stop
  packaged_ready nginx || return 1
  packaged_lifecycle nginx yes
}

packaged_nginx_site_copy_of_builtin() { # a site definition that copies the built-in nginx one: a restart of the running nginx restarts it, never stops it as disabled
  packaged_ready nginx || return 1
  local def=$SERVICE_DEFS/Nginx.json pid old
  tool restartsrv_nginx
  expect_rc 0 || return 1
  old=$(packaged_pid nginx) || why "no nginx daemon after the start" || return 1
  sb sh -c 'cat >"$1" && chmod 0644 "$1"' sh "$def" <"$E2E_DIR/../../definitions/nginx.json"
  tool restartsrv_nginx
  sb rm -f "$def"
  expect_rc 0 || return 1
  expect_no_out 'disabled' "a refusal as disabled" || return 1
  expect_out '\bnginx\b.*\brestarted\b' "the restarted phrase" || return 1
  pid=$(packaged_pid nginx) || why "no nginx daemon after the restart" || return 1
  [ "$pid" != "$old" ] || why "the restart kept daemon $old" || return 1
  tool stopnginx
}

packaged_nginx_failures() { # Debian's nginx: a stale PID file, then a broken configuration
  packaged_ready nginx || return 1
  packaged_stale_pidfile nginx || return 1
  packaged_broken_config nginx /etc/nginx/nginx.conf 'halyard_broken on;' 'unknown directive "halyard_broken"' ||
    return 1
  packaged_ready nginx
}

packaged_nginx_config_test() { # Debian's nginx running with a broken nginx.conf: restart and reload refuse, nginx runs on; --skip-config-test goes ahead
  packaged_ready nginx || return 1
  packaged_config_test nginx /etc/nginx/nginx.conf 'halyard_broken on;' 'unknown directive "halyard_broken"' || return 1
  packaged_ready nginx
}

packaged_httpd_config_test() { # Debian's apache2 as "httpd", running with a broken apache2.conf: restart and reload refuse, apache2 runs on; --skip-config-test goes ahead
  tool stopnginx # the other daemon on port 80
  packaged_ready apache2 || return 1
  # What the product's installation marks: its web-server stack is installed.
  sb sh -c 'mkdir -p /etc/halyard/httpd && touch /etc/halyard/httpd/bw4_installed'
  packaged_config_test httpd /etc/apache2/apache2.conf 'HalyardBroken on' "Invalid command 'HalyardBroken'" ||
    return 1
  packaged_ready apache2 || return 1
  tool stophttpd
  expect_rc 0
}

packaged_exim_lifecycle() { # Debian's exim4 (init script, generated unit) as "exim", run as Debian-exim: start, status, check, restart, reload, KILLed, stop
  packaged_ready exim4 || return 1
  packaged_lifecycle exim yes || return 1
  tool restartsrv_exim
  expect_out 'running as Debian-exim' "the daemon's user in the status" || return 1
  tool stopexim
  expect_rc 0
}

packaged_exim_failures() { # Debian's exim4: a stale PID file, then a broken configuration
  packaged_ready exim4 || return 1
  packaged_stale_pidfile exim || return 1
  packaged_broken_config exim /etc/exim4/exim4.conf.template 'halyard_broken = yes' 'halyard_broken' || return 1
  packaged_ready exim4
}

packaged_exim_config_test() { # Debian's exim4 running with a broken template, then with a broken exim4.conf of the administrator's own (which update-exim4.conf --check passes unread): restart and reload refuse, exim runs on
  packaged_ready exim4 || return 1
  packaged_config_test exim /etc/exim4/exim4.conf.template 'halyard_broken = yes' 'option "halyard_broken" unknown' ||
    return 1
  packaged_ready exim4 || return 1
  # The configuration Debian would build, as the administrator's own file:
  # from now on exim reads it and never the templates.
  sb update-exim4.conf -o /etc/exim4/exim4.conf || why "no exim4.conf could be made" || return 1
  packaged_config_test exim /etc/exim4/exim4.conf 'halyard_broken = yes' 'option "halyard_broken" unknown' first ||
    return 1
  packaged_ready exim4
}

packaged_has_pid() { [ -n "$(pid_from "$1")" ]; }

# packaged_sshd_session: an open login (a session process "sshd: root@notty"
# with a command under it) stays in ssh.service's control group after the
# stop (KillMode=process) and is not the listener: the stop succeeds, the
# status says down, a restart brings up a new listener, and the session is
# never ended.
packaged_sshd_session() {
  local key=/etc/ssh/halyard_e2e_key out=/run/halyard-e2e-session.out client cmd listener old rc
  sb sh -c "rm -f $key $key.pub $out && ssh-keygen -q -t ed25519 -N '' -f $key &&
    cp $key.pub /etc/ssh/halyard_e2e_authorized_keys &&
    printf 'AuthorizedKeysFile /etc/ssh/halyard_e2e_authorized_keys\n' >>/etc/ssh/sshd_config" ||
    why "no login key for the session" || return 1
  tool restartsrv_sshd
  expect_rc 0 || return 1
  listener=$(packaged_pid sshd) || why "no sshd listener" || return 1
  # The remote shell prints its PID, then becomes the command of the session.
  client=$(sb sh -c "ssh -n -i $key -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    root@127.0.0.1 'echo \$\$; exec sleep 300' >$out 2>>$out.err & echo \$!")
  wait_for 10 packaged_has_pid "$out" || true
  cmd=$(pid_from "$out")
  alive "$cmd" || why "no session opened ($(sb cat $out.err 2>/dev/null | tr '\n' ' '))" || return 1
  tool restartsrv_sshd
  rc=$RC
  old=$listener
  listener=$(packaged_pid sshd)
  RC=$rc
  expect_rc 0 || return 1
  [ -n "$listener" ] && [ "$listener" != "$old" ] || why "restart with a session open: listener $old -> $listener" ||
    return 1
  tool stopsshd
  expect_rc 0 || return 1
  expect_out "\\bsshd\\b.*\\bstopped\\b" "the stopped phrase" || return 1
  wait_for 5 gone "$listener" || why "listener $listener still runs after the stop" || return 1
  tool restartsrv_sshd --status
  expect_rc 255 || return 1
  expect_no_out "is running" "a claim that the session is sshd" || return 1
  tool restartsrv_sshd --check
  expect_no_out "sshd is up" "a claim that sshd is up" || return 1
  tool restartsrv_sshd
  expect_rc 0 || return 1
  listener=$(packaged_pid sshd) || why "no new listener after the restart" || return 1
  alive "$cmd" || why "the session's command $cmd was ended" || return 1
  sb kill "$cmd" "$client" 2>/dev/null
  tool stopsshd
  expect_rc 0
}

packaged_sshd_lifecycle() { # Debian's OpenSSH server (unit ssh) as "sshd": start, status, check, restart, reload, KILLed, stop, an open session, broken configuration
  packaged_ready ssh || return 1
  packaged_lifecycle sshd yes || return 1
  packaged_sshd_session || return 1
  packaged_broken_config sshd /etc/ssh/sshd_config 'HalyardBroken yes' 'Bad configuration option: HalyardBroken' ||
    return 1
  packaged_ready ssh
}

# packaged_cron_runs_no_host_job: the sandbox's cron sees no crontab and no
# periodic job of the host, whose /root and /home it shares.
packaged_cron_runs_no_host_job() {
  local left
  left=$(sb sh -c 'find /var/spool/cron /etc/cron.d /etc/cron.hourly /etc/cron.daily /etc/cron.weekly \
    /etc/cron.monthly /etc/cron.yearly -mindepth 1 ! -path /var/spool/cron/crontabs 2>/dev/null;
    grep -v "^[[:space:]]*\(#\|\$\)" /etc/crontab')
  [ -z "$left" ] || why "host cron jobs visible in the sandbox: $left" || return 1
}

packaged_crond_lifecycle() { # Debian's cron (unit cron) as "crond": start, status, check, restart, no reload, KILLed, stop, stale PID file
  packaged_ready cron || return 1
  packaged_cron_runs_no_host_job || return 1
  packaged_lifecycle crond no || return 1
  packaged_stale_pidfile crond
}
