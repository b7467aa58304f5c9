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
  - The tool is started from an argument vector, never through a shell.
  - The task is C(changed) when the service was started, stopped, restarted or reloaded. It fails
    when the tool exits with a status other than 0; the message is then the failure's own, with its
    identifier (XID), under which the tool's error log C(/usr/local/halyard/logs/error_log) holds it,
    and the last line of the daemon's start-up log when the tool showed one.
  - In check mode only the service's status is asked (C(--status)); the task says what would change
    and nothing is done.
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
      - C(stopped) stops the service; C(changed) when it was running.
      - C(reloaded) makes the service reload its configuration (C(--reload)); a service whose
        definition does not support reloading, or that is not running, is left as it is and the
        task is not C(changed).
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
        makes the names, and then in C(PATH).
    type: path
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
  description: The texts of the messages the tool showed, in order.
  returned: when the tool ran
  type: list
  elements: str
  sample: ["exim has been restarted."]
stderr:
  description: What the tool wrote on its standard error (log lines, warnings).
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

from ansible.module_utils.basic import AnsibleModule

# Where the Debian package makes the per-service names.
NAMES_DIR = '/usr/local/halyard/scripts'

# A service word as the tool accepts it in its name; the tool's own words
# are no service.
SERVICE_WORD = re.compile(r'^[A-Za-z0-9_][A-Za-z0-9_-]*$')
NOT_SERVICES = ('base', 'start', 'restart', 'stop')

RECORD_KEYS = ('service', 'action', 'result', 'exit_status', 'failure', 'adapter',
               'main_pid_before', 'main_pid_after', 'seconds', 'startup_log')

# Actions after which a successful run changed the service (a stop only when
# something ran: the tool's stop of a service that is down succeeds too).
CHANGING_ACTIONS = ('restart', 'start', 'reload')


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


def find_tool(module, word):
    name = 'restartsrv_' + word
    directory = module.params['path']
    if directory:
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
        module.fail_json(msg='%s is not an executable in %s: the Halyard restart tool is not installed '
                             'there, or has no name for the service "%s".' % (name, directory, word))
    found = module.get_bin_path(name, required=False, opt_dirs=[NAMES_DIR])
    if not found:
        module.fail_json(msg='%s was found neither in %s nor in PATH: the Halyard restart tool is not '
                             'installed on this host, or has no name for the service "%s" (the Debian '
                             'package makes the names of the services listed in '
                             '/etc/halyard/restartsrv-services).' % (name, NAMES_DIR, word))
    return found


def last_line(text):
    lines = [line.strip() for line in (text or '').splitlines() if line.strip()]
    return lines[-1] if lines else ''


def run_tool(module, tool, args):
    argv = [tool] + args + ['--json']
    rc, out, err = module.run_command(argv, check_rc=False)
    lines = [line for line in out.splitlines() if line.strip()]
    record = None
    if lines:
        try:
            record = json.loads(lines[-1])
        except ValueError:
            record = None
    if not isinstance(record, dict) or 'result' not in record:
        said = last_line(err)
        module.fail_json(msg='%s wrote no run record (exit status %d)%s' % (
                             ' '.join(argv), rc, (': ' + said) if said else '.'),
                         cmd=argv, rc=rc, stdout=out, stderr=err)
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
    return Run(argv, rc, record, messages, successes, err)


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


def conclude(module, run):
    """Ends the task with a run that acted (or was refused): failed unless it
    exited 0, changed when it changed the service."""
    if run.rc != 0:
        module.fail_json(msg=failure_text(run), **result_of(run, False))
    action = run.get('action')
    changed = run.get('result') == 'ok' and (
        action in CHANGING_ACTIONS or (action == 'stop' and run.get('main_pid_before') is not None))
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
        ),
        supports_check_mode=True,
    )
    word = module.params['name']
    state = module.params['state']
    graceful = module.params['graceful']
    if not SERVICE_WORD.match(word) or word in NOT_SERVICES:
        module.fail_json(msg='"%s" is not a service word (letters, digits, "_" and "-", starting with a '
                             'letter, a digit or "_"; not %s).' % (word, ', '.join(NOT_SERVICES)))
    if graceful is not None and state != 'restarted':
        module.fail_json(msg='graceful applies to state=restarted only, not state=%s.' % state)

    tool = find_tool(module, word)
    common = ['--ignore-unavailable'] if module.params['ignore_unavailable'] else []

    if module.check_mode or state == 'started':
        status = run_tool(module, tool, ['--status'] + common)
        answer = status.get('result')
        if answer not in ('ok', 'down'):
            # Neither up nor down: the service cannot be acted on here (not
            # installed, unknown, disabled, ...); the status run says why.
            conclude(module, status)
        up = answer == 'ok'
        pid = status.get('main_pid_after')
        now = '%s is running%s' % (word, ' (PID %d)' % pid if pid else '') if up else '%s is down' % word
        if module.check_mode:
            would = {'restarted': 'restarted' if up else 'started',
                     'started': None if up else 'started',
                     'stopped': 'stopped' if up else None,
                     'reloaded': 'reloaded' if up else None}[state]
            msg = '%s: it would be %s.' % (now, would) if would else '%s: nothing to do.' % now
            module.exit_json(msg=msg, **result_of(status, would is not None))
        if up:
            module.exit_json(msg='%s: left as it is.' % now, **result_of(status, False))

    args = {
        'restarted': [] if graceful is None else ['--graceful' if graceful else '--hard'],
        'started': [],
        'stopped': ['--stop'],
        'reloaded': ['--reload'],
    }[state]
    conclude(module, run_tool(module, tool, args + common))


if __name__ == '__main__':
    main()
