#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: restartsrv
short_description: Restart, start, stop or reload a service through the Halyard restart tool
version_added: 1.0.0
description:
  - Runs the Halyard restart tool on the managed host under the service's own name,
    C(restartsrv_)I(name), with C(--json), and returns the keys of the run record the tool
    writes last.
  - The tool is started from an argument vector, never through a shell. As the module runs as
    root, it runs only the tool itself, through a path only root can change; see I(path).
  - The task is C(changed) when the service was started, stopped, restarted or reloaded. It fails
    when the tool exits with a status other than 0; the message is then the failure's own, with its
    identifier (XID), under which the tool's error log C(/usr/local/halyard/logs/error_log) holds it,
    and the last line of the daemon's start-up log when the tool showed one.
  - In check mode only the service's status is asked (C(--status)); the task says what would change
    and nothing is done.
  - A failed run is also C(changed) when it changed the service before it failed (a restart that
    stopped the daemon and could not start it again).
  - A host without the tool's name for the service, or whose tool knows no service of that name,
    fails with a message that says so.
options:
  name:
    description:
      - The service word, as in the tool's name C(restartsrv_)I(name) (for example C(exim) for
        C(restartsrv_exim)).
    type: str
    required: true
    aliases: [ service ]
  state:
    description:
      - C(restarted) restarts the service; a service that is down is started. Always C(changed)
        when it succeeds.
      - C(started) starts the service when it is down; a running service is left as it is
        (asked first with C(--status)).
      - C(stopped) stops the service; C(changed) when it was running (asked first with C(--status),
        so that a service without a main process, such as a C(oneshot) unit or an init script
        without PID file, counts too).
      - C(reloaded) makes the service reload its configuration (C(--reload)); a service whose
        definition does not support reloading, or that is not running, is left as it is and the
        task is not C(changed). Check mode cannot tell whether the definition supports reloading;
        it says that a reload would be asked for, C(changed) when the service runs.
    type: str
    choices: [ restarted, started, stopped, reloaded ]
    default: restarted
  graceful:
    description:
      - With I(state=restarted), C(true) prefers a graceful restart (a signal that makes the daemon
        reload itself) where the service offers one (C(--graceful)); C(false) refuses one
        (C(--hard)).
      - Unset, the tool chooses.
    type: bool
  ignore_unavailable:
    description:
      - Succeed, without changing anything, when the service is not configured or not installed on
        the host (C(--ignore-unavailable)).
    type: bool
    default: false
  path:
    description:
      - The directory that holds the tool's names for the services.
      - Unset, the name is looked for in C(/usr/local/halyard/scripts), where the Debian package
        makes the names, and only there (C(PATH) is not searched).
      - The name must lead to the tool, a regular file named C(restartsrv_base) that is root's and
        writable by no one else, and every directory and symbolic link on the way must be root's in
        directories no one else can write (a sticky one aside); otherwise nothing is run and the
        task fails saying why.
    type: path
  timeout:
    description:
      - The task's time limit in seconds, for every run of the tool it makes together. The tool's own
        limits (196 seconds for another run's lock, 60 for each configuration test, 300 for a
        systemd action, a definition's C(startup_timeout)) end it before the default.
      - At the limit the tool is sent TERM, under which it ends its run as it does for any caller
        (it says, in its record and error log, whether the service was left stopped) and the task
        fails, C(changed) unless only the status was asked. A tool still there 30 seconds later is
        killed.
    type: int
    default: 1200
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  platform:
    platforms: posix
notes:
  - The Debian package makes the names of the services listed in C(/etc/halyard/restartsrv-services);
    C(dpkg-reconfigure halyard-restartsrv) makes the names of services added to it.
  - I(state=started) asks the status and then starts a service it found down; a service brought up
    by someone else in between is restarted.
  - In check mode a restart is always reported as a change, as it would be made.
  - Of the tool's output only the end is kept; the task returns at most the last 64 KiB of its
    standard error and of its messages, and warns when it cut them.
author:
  - Halyard developers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Restart exim
  halyard.panel.restartsrv:
    name: exim

- name: Restart nginx gracefully where it can, and pass on hosts without it
  halyard.panel.restartsrv:
    name: nginx
    graceful: true
    ignore_unavailable: true

- name: Stop the spam filter
  halyard.panel.restartsrv:
    name: spamd
    state: stopped

- name: Reload sshd and show the main process after it
  halyard.panel.restartsrv:
    name: sshd
    state: reloaded
  register: r

- ansible.builtin.debug:
    msg: "{{ r.service }}: {{ r.result }}, main process {{ r.main_pid_after }}"
'''

RETURN = r'''
service:
  description: The service word.
  returned: when the tool ran
  type: str
  sample: exim
action:
  description:
    - The action the tool performed, or else the one asked for; C(start) for a restart of a
      service that was down, C(status) when only the status was asked (check mode, or
      I(state=started) finding the service running).
  returned: when the tool ran
  type: str
  sample: restart
result:
  description:
    - The run's outcome as the tool tells it, one of C(ok), C(failed), C(down), C(disabled),
      C(not-installed), C(not-configured), C(role-not-enabled), C(config-invalid),
      C(no-such-service), C(refused), C(skipped), C(nothing-done), C(terminated).
  returned: when the tool ran
  type: str
  sample: ok
exit_status:
  description: The tool's exit status (0 success, 255 failure, 143 or 130 ended by a signal).
  returned: when the tool ran
  type: int
  sample: 0
failure:
  description: What the run ended with, or null when nothing failed.
  returned: when the tool ran
  type: dict
  contains:
    kind:
      description: The failure's kind.
      type: str
      sample: Halyard::Exception::Services::StartFailed
    message:
      description: The failure's message.
      type: str
      sample: The service "exim" failed to start.
    xid:
      description: The identifier under which the tool's error log holds the failure.
      type: str
      sample: 88LFAT
adapter:
  description: How the service is driven.
  returned: when the tool ran
  type: dict
  contains:
    kind:
      description: C(systemd), C(init-script), C(binary), or null.
      type: str
    unit:
      description: The systemd unit.
      type: str
    fragment_path:
      description: The unit's file.
      type: str
    init_script:
      description: The init script.
      type: str
    binary:
      description: The service's program.
      type: str
  sample:
    kind: systemd
    unit: exim4.service
    fragment_path: /lib/systemd/system/exim4.service
    init_script: null
    binary: null
main_pid_before:
  description: The service's main process before the action, or null.
  returned: when the tool ran
  type: int
  sample: 1234
main_pid_after:
  description: The service's main process after the action, or null.
  returned: when the tool ran
  type: int
  sample: 5678
seconds:
  description: The run's wall time.
  returned: when the tool ran
  type: float
  sample: 1.25
startup_log:
  description: The start-up log excerpt the tool showed after the action, or null.
  returned: when the tool ran
  type: str
messages:
  description: The texts of the messages the tool showed, in order; the last ones within 64 KiB.
  returned: when the tool ran
  type: list
  elements: str
  sample: ["exim has been restarted."]
stderr:
  description: What the tool wrote on its standard error (log lines, warnings), at most its last 64 KiB.
  returned: when the tool ran
  type: str
cmd:
  description: The argument vector the tool was run with (the last run when the status was asked first).
  returned: when the tool ran
  type: list
  elements: str
  sample: ["/usr/local/halyard/scripts/restartsrv_exim", "--json"]
'''

import os
import re
import json
import stat
import time
import signal
import selectors
import subprocess

from ansible.module_utils.basic import AnsibleModule

# Where the Debian package makes the per-service names: the only place the
# name is looked for unless the task names a directory.
NAMES_DIR = '/usr/local/halyard/scripts'
# The file every name must lead to.
TOOL_NAME = 'restartsrv_base'
# Who may own the tool, the links to it and every directory on the way.
TRUSTED_UIDS = (0,)

# A service word as the tool accepts it in its name; the tool's own words
# are no service (the package's configuration refuses the same).
SERVICE_WORD = re.compile(r'[A-Za-z0-9_][A-Za-z0-9_-]*')
NOT_SERVICES = ('base', 'start', 'restart', 'stop', '_service_')

RECORD_KEYS = ('service', 'action', 'result', 'exit_status', 'failure', 'adapter',
               'main_pid_before', 'main_pid_after', 'seconds', 'startup_log')

# Actions after which a successful run changed the service (a stop only when
# the service ran: the tool's stop of a service that is down succeeds too).
CHANGING_ACTIONS = ('restart', 'start', 'reload')
# Results of a failed run that may have acted on the service before it
# failed; the others (refused, config-invalid, not-installed, ...) did nothing.
ACTING_FAILURES = ('failed', 'terminated')

# What is kept of the tool's output: the end of its standard output, where
# the run record is, and of its standard error; the messages returned are
# the last ones within MESSAGES_KEEP bytes.
STDOUT_KEEP = 1024 * 1024
STDERR_KEEP = 64 * 1024
MESSAGES_KEEP = 64 * 1024
# After the task's time limit the tool gets TERM, under which it ends its
# run and writes its record; KILL when it has not ended TERM_GRACE seconds
# later.
TERM_GRACE = 30
# How long the outputs are still read after the tool ended.
PIPE_GRACE = 2


class Run(object):
    """One run of the tool: its argument vector, exit status, run record,
    the texts of its message records and its standard error."""

    def __init__(self, argv, rc, record, messages, successes, stderr):
        self.argv = argv
        self.rc = rc
        self.record = record
        self.messages = messages
        self.successes = successes
        self.stderr = stderr

    def get(self, key):
        return self.record.get(key)


def untrusted(st, what, directory=False):
    """Why an entry on the way to the tool could be changed by someone
    other than root, or None."""
    if st.st_uid not in TRUSTED_UIDS:
        return '%s is owned by UID %d, not root' % (what, st.st_uid)
    if st.st_mode & 0o022 and not (directory and st.st_mode & stat.S_ISVTX) and not stat.S_ISLNK(st.st_mode):
        return '%s is writable by group or others (mode %04o)' % (what, stat.S_IMODE(st.st_mode))
    return None


def tool_problem(candidate):
    """Why the program at candidate (an absolute path) is not to be run as
    root, or None. Every name on the way, each directory and each symbolic
    link, is looked up here one at a time: each must be root's in a directory
    only root can change (a sticky one aside), so nobody else can make the
    path lead elsewhere; it must end at a root-owned regular file named
    restartsrv_base that only root can write, as the package's links do."""
    queue = [c for c in candidate.split('/') if c]
    cur = '/'
    links = 0
    try:
        problem = untrusted(os.lstat(cur), '/', directory=True)
        if problem:
            return problem
        while queue:
            part = queue.pop(0)
            if part == '.':
                continue
            if part == '..':
                cur = os.path.dirname(cur)
                continue
            path = os.path.join(cur, part)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                problem = untrusted(st, 'the link ' + path)
                if problem:
                    return problem
                links += 1
                if links > 40:
                    return 'too many symbolic links on the way'
                target = os.readlink(path)
                if target.startswith('/'):
                    cur = '/'
                queue = [c for c in target.split('/') if c] + queue
                continue
            if stat.S_ISDIR(st.st_mode):
                problem = untrusted(st, 'the directory ' + path, directory=True)
                if problem:
                    return problem
                cur = path
                continue
            if queue:
                return '%s is not a directory' % path
            if not stat.S_ISREG(st.st_mode):
                return '%s is not a regular file' % path
            problem = untrusted(st, path)
            if problem:
                return problem
            if not st.st_mode & 0o100:
                return '%s is not executable' % path
            if part != TOOL_NAME:
                return 'it leads to %s, not to the tool (%s)' % (path, TOOL_NAME)
            return None
        return 'it leads to the directory %s' % cur
    except OSError as e:
        return '%s: %s' % (e.filename or candidate, e.strerror)


def find_tool(module, word):
    name = 'restartsrv_' + word
    directory = module.params['path']
    where = os.path.abspath(directory) if directory else NAMES_DIR
    candidate = os.path.join(where, name)
    if not os.path.lexists(candidate):
        if directory:
            module.fail_json(msg='%s is not an executable in %s: the Halyard restart tool is not installed '
                                 'there, or has no name for the service "%s".' % (name, directory, word))
        module.fail_json(msg='%s was not found in %s: the Halyard restart tool is not installed on this '
                             'host, or has no name for the service "%s" (the Debian package makes the names '
                             'of the services listed in /etc/halyard/restartsrv-services; PATH is not '
                             'searched).' % (name, NAMES_DIR, word))
    problem = tool_problem(candidate)
    if problem:
        module.fail_json(msg='%s is not run: %s. The module runs as root only the tool itself (%s), '
                             'through a path only root can change.' % (candidate, problem, TOOL_NAME))
    return candidate


def last_line(text):
    lines = [line.strip() for line in (text or '').splitlines() if line.strip()]
    return lines[-1] if lines else ''


class Tail(object):
    """The last limit bytes of a stream, and how many it had."""

    def __init__(self, limit):
        self.limit = limit
        self.data = bytearray()
        self.total = 0

    def add(self, chunk):
        self.total += len(chunk)
        self.data += chunk
        if len(self.data) > 2 * self.limit:
            del self.data[:len(self.data) - self.limit]

    def text(self):
        return bytes(self.data[-self.limit:]).decode('utf-8', 'replace')

    def cut(self):
        return self.total > self.limit


def execute(argv, deadline):
    """Runs argv (never through a shell) with standard input from /dev/null
    until it ends or the deadline (monotonic clock) passes, keeping the ends
    of its outputs. Past the deadline the tool gets TERM, and KILL when it is
    still there TERM_GRACE seconds later. Answers (rc, out Tail, err Tail,
    the signals sent)."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, close_fds=True)
    tails = {proc.stdout: Tail(STDOUT_KEEP), proc.stderr: Tail(STDERR_KEEP)}
    sel = selectors.DefaultSelector()
    for stream in tails:
        os.set_blocking(stream.fileno(), False)
        sel.register(stream, selectors.EVENT_READ)
    sent = []
    rc = None
    ended_at = None
    while True:
        now = time.monotonic()
        if rc is None:
            rc = proc.poll()
        if rc is not None:
            # Ended: what is left in the pipes is read, but a process it left
            # behind holding them open is not waited for.
            if not sel.get_map():
                break
            if ended_at is None:
                ended_at = now
            if now - ended_at > PIPE_GRACE:
                break
        elif now >= deadline:
            if not sent:
                proc.send_signal(signal.SIGTERM)
                sent.append('TERM')
                deadline = now + TERM_GRACE
            elif 'KILL' not in sent:
                proc.kill()
                sent.append('KILL')
                deadline = now + 3600
            continue
        if sel.get_map():
            for key, _ in sel.select(timeout=max(0.0, min(deadline - now, 0.5))):
                try:
                    chunk = os.read(key.fileobj.fileno(), 65536)
                except BlockingIOError:
                    continue
                if chunk:
                    tails[key.fileobj].add(chunk)
                else:
                    sel.unregister(key.fileobj)
        else:
            try:
                rc = proc.wait(timeout=max(0.0, deadline - now))
            except subprocess.TimeoutExpired:
                pass
    sel.close()
    for stream in tails:
        stream.close()
    return rc, tails[proc.stdout], tails[proc.stderr], sent


PID_KEYS = ('main_pid_before', 'main_pid_after')
TEXT_KEYS = ('service', 'action', 'result', 'startup_log')


def record_problem(record):
    """What makes a run record unusable, or None."""
    if not isinstance(record.get('result'), str):
        return '"result" is %s, not a string' % json.dumps(record.get('result'))
    for key in TEXT_KEYS:
        if record.get(key) is not None and not isinstance(record[key], str):
            return '"%s" is %s, not a string' % (key, json.dumps(record[key]))
    for key in PID_KEYS + ('exit_status',):
        value = record.get(key)
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 0):
            return '"%s" is %s, not a whole number' % (key, json.dumps(value))
    seconds = record.get('seconds')
    if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))):
        return '"seconds" is %s, not a number' % json.dumps(seconds)
    for key in ('failure', 'adapter'):
        value = record.get(key)
        if value is None:
            continue
        if not isinstance(value, dict):
            return '"%s" is %s, not an object' % (key, json.dumps(value))
        for inner, text in value.items():
            if text is not None and not isinstance(text, str):
                return '"%s.%s" is %s, not a string' % (key, inner, json.dumps(text))
    return None


def run_tool(module, tool, args, deadline):
    argv = [tool] + args + ['--json']
    try:
        rc, out_tail, err_tail, sent = execute(argv, deadline)
    except OSError as e:
        module.fail_json(msg='%s could not be run: %s.' % (' '.join(argv), e.strerror or e), cmd=argv)
    out, err = out_tail.text(), err_tail.text()
    if err_tail.cut():
        module.warn('%s wrote %d bytes on standard error: only the last %d are returned.' % (
            ' '.join(argv), err_tail.total, STDERR_KEEP))
    lines = [line for line in out.splitlines() if line.strip()]
    record = None
    if lines:
        try:
            record = json.loads(lines[-1])
        except ValueError:
            record = None
    if sent:
        ended = 'with exit status %d' % rc if rc >= 0 else 'by signal %d' % -rc
        said = last_line(err)
        module.fail_json(msg='%s did not finish within the time limit of %d seconds: it was sent %s, and '
                             'ended %s. The service may be left as the run had it then (see the run\'s '
                             'record and the error log).%s' % (
                                 ' '.join(argv), module.params['timeout'], ' and then '.join(sent), ended,
                                 (' ' + said) if said else ''),
                         cmd=argv, rc=rc, changed='--status' not in args,
                         record=record if isinstance(record, dict) else None, stderr=err)
    if not isinstance(record, dict) or 'result' not in record:
        said = last_line(err)
        module.fail_json(msg='%s wrote no run record (exit status %d)%s' % (
                             ' '.join(argv), rc, (': ' + said) if said else '.'),
                         cmd=argv, rc=rc, stdout=out[-STDERR_KEEP:], stderr=err)
    problem = record_problem(record)
    if problem:
        module.fail_json(msg='%s wrote a malformed run record (exit status %d): %s.' % (' '.join(argv), rc, problem),
                         cmd=argv, rc=rc, stdout=lines[-1][-STDERR_KEEP:], stderr=err)
    messages = []
    successes = []
    for line in lines[:-1]:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict):
            continue
        text = message.get('contents')
        if isinstance(text, str) and text.strip():
            messages.append(text.strip())
            if message.get('type') == 'success':
                successes.append(text.strip())
    kept = []
    size = 0
    for text in reversed(messages):
        size += len(text)
        if size > MESSAGES_KEEP:
            break
        kept.append(text)
    if len(kept) < len(messages) or out_tail.cut():
        module.warn('%s showed more messages than are returned: only the last %d are.' % (' '.join(argv), len(kept)))
    kept.reverse()
    return Run(argv, rc, record, kept, successes, err)


def result_of(run, changed):
    result = dict((key, run.get(key)) for key in RECORD_KEYS)
    result.update(changed=changed, cmd=run.argv, messages=run.messages, stderr=run.stderr)
    return result


def failure_text(run):
    failure = run.get('failure') or {}
    text = failure.get('message') or 'The run ended with result %s and exit status %d.' % (
        run.get('result'), run.rc)
    if failure.get('xid'):
        text += ' (XID %s)' % failure['xid']
    said = last_line(run.get('startup_log'))
    if said:
        text += ' Start-up log: ' + said
    return text


def failed_run_changed(run, was_up):
    """Whether a failed run changed the service before it failed: its main
    process is another than before (one stopped, or another started), or,
    with no main process either side, it was running before an action that
    may have stopped it."""
    if run.get('result') not in ACTING_FAILURES:
        return False
    before, after = run.get('main_pid_before'), run.get('main_pid_after')
    if before is not None or after is not None:
        return before != after
    return bool(was_up)


def conclude(module, run, was_up=None):
    """Ends the task with a run that acted (or was refused): failed unless it
    exited 0, changed when it changed the service. was_up is what a status
    asked first said (None: not asked)."""
    if run.rc != 0:
        module.fail_json(msg=failure_text(run), **result_of(run, failed_run_changed(run, was_up)))
    action = run.get('action')
    changed = run.get('result') == 'ok' and (
        action in CHANGING_ACTIONS
        or (action == 'stop' and (bool(was_up) or run.get('main_pid_before') is not None)))
    if run.successes:
        msg = run.successes[-1]
    else:
        msg = '%s: %s (%s)' % (run.get('service'), run.get('result'), action)
    module.exit_json(msg=msg, **result_of(run, changed))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type='str', required=True, aliases=['service']),
            state=dict(type='str', default='restarted',
                       choices=['restarted', 'started', 'stopped', 'reloaded']),
            graceful=dict(type='bool'),
            ignore_unavailable=dict(type='bool', default=False),
            path=dict(type='path'),
            timeout=dict(type='int', default=1200),
        ),
        supports_check_mode=True,
    )
    deadline = time.monotonic() + module.params['timeout']
    word = module.params['name']
    state = module.params['state']
    graceful = module.params['graceful']
    if not SERVICE_WORD.fullmatch(word) or word in NOT_SERVICES or TOOL_NAME in word:
        module.fail_json(msg='%s is not a service word (letters, digits, "_" and "-", starting with a '
                             'letter, a digit or "_"; not %s, nor containing %s).' % (
                                 json.dumps(word), ', '.join(NOT_SERVICES), TOOL_NAME))
    if graceful is not None and state != 'restarted':
        module.fail_json(msg='graceful applies to state=restarted only, not state=%s.' % state)
    if module.params['timeout'] < 1:
        module.fail_json(msg='timeout must be at least 1 second, not %d.' % module.params['timeout'])

    tool = find_tool(module, word)
    common = ['--ignore-unavailable'] if module.params['ignore_unavailable'] else []

    was_up = None
    if module.check_mode or state in ('started', 'stopped'):
        status = run_tool(module, tool, ['--status'] + common, deadline)
        answer = status.get('result')
        if answer not in ('ok', 'down') and (module.check_mode or state == 'started'):
            # Neither up nor down: the service cannot be acted on here (not
            # installed, unknown, disabled, ...); the status run says why.
            conclude(module, status)
        was_up = up = answer == 'ok'
        pid = status.get('main_pid_after')
        now = '%s is running%s' % (word, ' (PID %d)' % pid if pid else '') if up else '%s is down' % word
        if module.check_mode:
            # Whether a running service supports reloading only its
            # definition tells, and the status does not say.
            would = {'restarted': 'it would be restarted' if up else 'it would be started',
                     'started': None if up else 'it would be started',
                     'stopped': 'it would be stopped' if up else None,
                     'reloaded': 'the tool would be asked to reload it (a service that does not '
                                 'support reloading is left as it is)' if up else None}[state]
            msg = '%s: %s.' % (now, would) if would else '%s: nothing to do.' % now
            module.exit_json(msg=msg, **result_of(status, would is not None))
        if up and state == 'started':
            module.exit_json(msg='%s: left as it is.' % now, **result_of(status, False))

    args = {
        'restarted': [] if graceful is None else ['--graceful' if graceful else '--hard'],
        'started': [],
        'stopped': ['--stop'],
        'reloaded': ['--reload'],
    }[state]
    conclude(module, run_tool(module, tool, args + common, deadline), was_up)


if __name__ == '__main__':
    main()
