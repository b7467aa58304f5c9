"""The restartsrv module driven through its main function against a fake
tool: a Python script named restartsrv_base in a temporary directory, linked
as restartsrv_demo, which answers each action as the case's spec.json says
and notes every run. Nothing outside the temporary directories is touched.

    python3 tests/ansible/restartsrv_module_test.py MODULE.py
"""
import importlib.util
import io
import json
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest
from contextlib import redirect_stdout

from ansible.module_utils import basic

MODULE_PATH = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1].endswith('.py') else None
spec = importlib.util.spec_from_file_location('restartsrv_module', MODULE_PATH)
restartsrv = importlib.util.module_from_spec(spec)
spec.loader.exec_module(restartsrv)

# The fake tool. spec.json maps "ACTION" or "ACTION/up|down" (the state file)
# to {"out": [lines], "err": text, "err_bytes": n, "out_messages": n,
# "rc": n, "sleep": seconds, "ignore_term": bool, "set": "up"|"down",
# "linger": seconds a child holding its outputs outlives it}.
FAKE = r'''#!/usr/bin/python3
import json, os, signal, sys, time
here = os.path.dirname(os.path.realpath(sys.argv[0]))
with open(os.path.join(here, 'ran'), 'a') as f:
    f.write(' '.join([os.path.basename(sys.argv[0])] + sys.argv[1:]) + '\n')
args = sys.argv[1:]
action = 'stop' if '--stop' in args else 'status' if '--status' in args else 'reload' if '--reload' in args else 'restart'
state_file = os.path.join(here, 'state')
up = open(state_file).read().strip() if os.path.exists(state_file) else 'up'
spec = json.load(open(os.path.join(here, 'spec.json')))
case = spec.get(action + '/' + up, spec.get(action, {}))
def record(result, rc):
    return json.dumps({'service': 'demo', 'action': action, 'result': result, 'exit_status': rc,
                       'failure': None, 'adapter': None, 'main_pid_before': None,
                       'main_pid_after': None, 'seconds': 0.1, 'startup_log': None})
if case.get('ignore_term'):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    def term(*_):
        print(record('terminated', 143), flush=True)
        os._exit(143)
    signal.signal(signal.SIGTERM, term)
if case.get('err_bytes'):
    sys.stderr.write('e' * case['err_bytes'])
for i in range(case.get('out_messages', 0)):
    print(json.dumps({'type': 'out', 'contents': 'line %d %s' % (i, 'm' * 100)}))
sys.stderr.write(case.get('err', ''))
deadline = time.monotonic() + case.get('sleep', 0)
while time.monotonic() < deadline:
    time.sleep(0.05)
for line in case.get('out', [record('ok', 0)]):
    print(line if isinstance(line, str) else json.dumps(line))
if case.get('set'):
    open(state_file, 'w').write(case['set'])
if case.get('linger'):
    # A child left behind with the outputs open, ending by itself.
    import subprocess
    subprocess.Popen(['sleep', str(case['linger'])])
sys.exit(case.get('rc', 0))
'''


def rec(**kw):
    r = {'service': 'demo', 'action': 'restart', 'result': 'ok', 'exit_status': 0, 'failure': None,
         'adapter': None, 'main_pid_before': None, 'main_pid_after': None, 'seconds': 0.1,
         'startup_log': None}
    r.update(kw)
    return r


class Fake(object):
    """A temporary directory with bin/restartsrv_base and names/restartsrv_demo."""

    def __init__(self, spec, up=True):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='halyard-module-test.'))
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, 'bin')
        self.names = os.path.join(self.dir, 'names')
        os.mkdir(self.bin, 0o755)
        os.mkdir(self.names, 0o755)
        self.tool = os.path.join(self.bin, 'restartsrv_base')
        with open(self.tool, 'w') as f:
            f.write(FAKE)
        os.chmod(self.tool, 0o755)
        os.symlink('../bin/restartsrv_base', os.path.join(self.names, 'restartsrv_demo'))
        with open(os.path.join(self.bin, 'spec.json'), 'w') as f:
            json.dump(spec, f)
        with open(os.path.join(self.bin, 'state'), 'w') as f:
            f.write('up' if up else 'down')

    def runs(self):
        try:
            with open(os.path.join(self.bin, 'ran')) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def state(self):
        with open(os.path.join(self.bin, 'state')) as f:
            return f.read().strip()

    def remove(self):
        shutil.rmtree(self.dir)


def run_module(args, check_mode=False):
    """The module's result (a dict), as Ansible would read it."""
    basic._ANSIBLE_ARGS = json.dumps({'ANSIBLE_MODULE_ARGS': dict(
        args, _ansible_check_mode=check_mode, _ansible_no_log=True)}).encode()
    out = io.StringIO()
    with redirect_stdout(out):
        try:
            restartsrv.main()
        except SystemExit:
            pass
    return json.loads(out.getvalue())


class ModuleTest(unittest.TestCase):
    def setUp(self):
        # The temporary directories are the test user's: trusted like root's.
        self.saved = dict((name, getattr(restartsrv, name, None))
                          for name in ('TRUSTED_UIDS', 'TERM_GRACE', 'NAMES_DIR'))
        restartsrv.TRUSTED_UIDS = (0, os.geteuid())
        self.fakes = []

    def tearDown(self):
        for name, value in self.saved.items():
            setattr(restartsrv, name, value)
        for fake in self.fakes:
            fake.remove()

    def fake(self, spec, up=True):
        fake = Fake(spec, up)
        self.fakes.append(fake)
        return fake

    def test_stop_changed_only_when_the_service_ran(self):
        # A oneshot unit or an init script without PID file: no main PID.
        spec = {'status/up': {'out': [rec(action='status')]},
                'status/down': {'out': [rec(action='status', result='down')], 'rc': 255},
                'stop': {'out': [rec(action='stop')], 'set': 'down'}}
        for up, changed in ((True, True), (False, False)):
            with self.subTest(up=up):
                fake = self.fake(spec, up)
                r = run_module({'name': 'demo', 'state': 'stopped', 'path': fake.names})
                self.assertFalse(r.get('failed'), r.get('msg'))
                self.assertEqual(r['changed'], changed, r)
                self.assertEqual(fake.runs(), ['restartsrv_demo --status --json', 'restartsrv_demo --stop --json'])

    def test_failed_run_that_took_the_service_down_is_changed(self):
        cases = [
            # (state, service up, record of the action, changed)
            ('restarted', True, rec(result='failed', exit_status=255, main_pid_before=100), True),
            ('restarted', True, rec(result='terminated', exit_status=143, main_pid_before=100), True),
            ('restarted', True, rec(result='failed', exit_status=255, main_pid_before=100, main_pid_after=200), True),
            # Nothing was done: a configuration test refused, a test unfinished.
            ('restarted', True, rec(result='config-invalid', exit_status=255, main_pid_before=100,
                                    main_pid_after=100), False),
            ('restarted', True, rec(result='failed', exit_status=255, main_pid_before=100, main_pid_after=100), False),
            ('restarted', False, rec(action='start', result='failed', exit_status=255), False),
            # A stop without main PID that failed after the status said up.
            ('stopped', True, rec(action='stop', result='failed', exit_status=255), True),
            ('stopped', False, rec(action='stop', result='failed', exit_status=255), False),
        ]
        for state, up, record, changed in cases:
            with self.subTest(state=state, up=up, record=record):
                action = 'stop' if state == 'stopped' else 'restart'
                fake = self.fake({'status/up': {'out': [rec(action='status')]},
                                  'status/down': {'out': [rec(action='status', result='down')], 'rc': 255},
                                  action: {'out': [record], 'rc': record['exit_status']}}, up)
                r = run_module({'name': 'demo', 'state': state, 'path': fake.names})
                self.assertTrue(r.get('failed'), r)
                self.assertEqual(r['changed'], changed, r)

    def test_only_the_tool_through_roots_path_is_run(self):
        def group_writable_names(fake):
            os.chmod(fake.names, 0o775)

        def world_writable_tool(fake):
            os.chmod(fake.tool, 0o757)

        def another_program(fake):
            os.remove(os.path.join(fake.names, 'restartsrv_demo'))
            shutil.copy(fake.tool, os.path.join(fake.names, 'restartsrv_demo'))

        def link_to_another_name(fake):
            os.rename(fake.tool, os.path.join(fake.bin, 'evil'))
            os.remove(os.path.join(fake.names, 'restartsrv_demo'))
            os.symlink('../bin/evil', os.path.join(fake.names, 'restartsrv_demo'))

        def link_through_open_directory(fake):
            # A link in a directory others may write: they could point it elsewhere.
            hop = os.path.join(fake.dir, 'open')
            os.mkdir(hop)
            os.chmod(hop, 0o777)
            os.symlink(fake.tool, os.path.join(hop, 'tool'))
            os.remove(os.path.join(fake.names, 'restartsrv_demo'))
            os.symlink(os.path.join(hop, 'tool'), os.path.join(fake.names, 'restartsrv_demo'))

        def tool_of_nobody(fake):
            os.chown(fake.tool, 65534, 65534)

        cases = [(group_writable_names, 'writable by group or others'),
                 (world_writable_tool, 'writable by group or others'),
                 (another_program, 'not to the tool'),
                 (link_to_another_name, 'not to the tool'),
                 (link_through_open_directory, 'writable by group or others')]
        if os.geteuid() == 0:
            cases.append((tool_of_nobody, 'owned by UID 65534'))
        for spoil, said in cases:
            with self.subTest(case=spoil.__name__):
                fake = self.fake({})
                spoil(fake)
                r = run_module({'name': 'demo', 'path': fake.names})
                self.assertTrue(r.get('failed'), r)
                self.assertIn(said, r['msg'])
                self.assertEqual(fake.runs(), [])
        # A sticky directory open to others (/tmp) is no gap, and the intact fake runs.
        fake = self.fake({})
        os.chmod(fake.dir, 0o1777)
        r = run_module({'name': 'demo', 'path': fake.names})
        self.assertFalse(r.get('failed'), r)
        self.assertEqual(fake.runs(), ['restartsrv_demo --json'])

    def test_path_is_not_searched(self):
        fake = self.fake({})
        empty = self.fake({})
        os.remove(os.path.join(empty.names, 'restartsrv_demo'))
        restartsrv.NAMES_DIR = empty.names
        saved = os.environ['PATH']
        os.environ['PATH'] = fake.names + ':' + saved
        try:
            r = run_module({'name': 'demo'})
        finally:
            os.environ['PATH'] = saved
        self.assertTrue(r.get('failed'), r)
        self.assertIn('restartsrv_demo was not found in ' + empty.names, r['msg'])
        self.assertEqual(fake.runs(), [])
        # In the directory it looks in, the name is found.
        restartsrv.NAMES_DIR = fake.names
        r = run_module({'name': 'demo'})
        self.assertFalse(r.get('failed'), r)
        self.assertEqual(fake.runs(), ['restartsrv_demo --json'])

    def test_time_limit(self):
        restartsrv.TERM_GRACE = 1
        cases = [({'sleep': 20}, 'was sent TERM, and ended with exit status 143'),
                 ({'sleep': 3, 'ignore_term': True}, 'was sent TERM and then KILL, and ended by signal 9')]
        for case, said in cases:
            with self.subTest(case=case):
                fake = self.fake({'restart': case})
                r = run_module({'name': 'demo', 'path': fake.names, 'timeout': 1})
                self.assertTrue(r.get('failed'), r)
                self.assertIn('did not finish within the time limit of 1 seconds', r['msg'])
                self.assertIn(said, r['msg'])
                self.assertTrue(r['changed'])
        # A tool that ended is not waited for beyond its outputs' last words.
        fake = self.fake({'restart': {'linger': 4}})
        started = time.monotonic()
        r = run_module({'name': 'demo', 'path': fake.names, 'timeout': 3})
        self.assertFalse(r.get('failed'), r)
        self.assertLess(time.monotonic() - started, 3)

    def test_output_kept_is_capped(self):
        fake = self.fake({'restart': {'err_bytes': 3 * 1024 * 1024, 'out_messages': 30000, 'err': 'the end\n'}})
        r = run_module({'name': 'demo', 'path': fake.names})
        self.assertFalse(r.get('failed'), r.get('msg'))
        self.assertLessEqual(len(r['stderr']), 64 * 1024)
        self.assertTrue(r['stderr'].endswith('the end\n'))
        self.assertLessEqual(sum(len(m) for m in r['messages']), 64 * 1024)
        self.assertTrue(r['messages'][-1].startswith('line 29999 '))
        self.assertTrue(any('only the last' in w for w in r.get('warnings', [])), r.get('warnings'))

    def test_malformed_records_fail_clearly(self):
        cases = [('failure', 'boom'), ('main_pid_after', '12x'), ('main_pid_before', True),
                 ('exit_status', '0'), ('adapter', ['systemd']), ('result', 5), ('action', {}),
                 ('failure', {'message': 7}), ('seconds', 'soon'), ('startup_log', ['x'])]
        for key, value in cases:
            with self.subTest(key=key, value=value):
                fake = self.fake({'restart': {'out': [rec(**{key: value})], 'rc': 255}})
                r = run_module({'name': 'demo', 'path': fake.names})
                self.assertTrue(r.get('failed'), r)
                self.assertIn('wrote a malformed run record', r['msg'])
                self.assertIn('"%s' % key, r['msg'])

    def test_words_the_tool_refuses(self):
        for word in ('demo\n', 'base', 'stop', '_service_', 'xrestartsrv_base', 'restartsrv_basey', '-demo', 'de mo'):
            with self.subTest(word=word):
                fake = self.fake({})
                r = run_module({'name': word, 'path': fake.names})
                self.assertTrue(r.get('failed'), r)
                self.assertIn('is not a service word', r['msg'])
                self.assertEqual(fake.runs(), [])

    def test_check_mode_of_a_reload(self):
        spec = {'status/up': {'out': [rec(action='status', main_pid_after=100)]},
                'status/down': {'out': [rec(action='status', result='down')], 'rc': 255}}
        for up, changed in ((True, True), (False, False)):
            with self.subTest(up=up):
                fake = self.fake(spec, up)
                r = run_module({'name': 'demo', 'state': 'reloaded', 'path': fake.names}, check_mode=True)
                self.assertFalse(r.get('failed'), r)
                self.assertEqual(r['changed'], changed)
                if up:
                    self.assertIn('would be asked to reload it', r['msg'])
                    self.assertIn('does not support reloading is left as it is', r['msg'])
                self.assertEqual(fake.runs(), ['restartsrv_demo --status --json'])


if __name__ == '__main__':
    unittest.main(verbosity=1)
