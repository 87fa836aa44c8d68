# Reports to expdeployd what the playbook did on each host: the counts of ok,
# changed, failed, unreachable and skipped tasks and the first failed task
# with its message.
#
# The daemon enables it for the playbooks it runs and hands the playbook a
# pipe whose descriptor number is in EXPDEPLOYD_HOST_REPORT_FD; without that
# variable the plugin does nothing. It writes its header when the playbook
# starts and the hosts when it ends, so that the daemon tells a playbook that
# ended before its end from one that ran without the plugin. The daemon
# checks every byte of it: what it writes is no more than a program's word.
#
# Report: "expdeployd host report 1", then one line per host, its fields
# apart by tabs: "host", the host, ok, changed, failed, unreachable,
# skipped, the first failed task's name and its message; then "end". Texts
# have '%', tabs, line ends and other control bytes written %XX.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = '''
    name: expdeployd_hosts
    type: aggregate
    short_description: reports each host's results to expdeployd
    description:
      - Writes, for each host, the counts of its tasks' results and its first
        failed task to the descriptor named by EXPDEPLOYD_HOST_REPORT_FD.
    requirements:
      - enabled in the callbacks of the playbook (expdeployd does so)
'''

HEADER = b'expdeployd host report 1\n'
# Kept well within what the daemon takes.
MESSAGE_BYTES = 2000
TASK_BYTES = 500


def _escaped(text, limit):
    if not isinstance(text, bytes):
        text = str(text).encode('utf-8', 'backslashreplace')
    text = text[:limit]
    out = bytearray()
    for byte in text:
        if byte < 0x20 or byte == 0x7f or byte == 0x25:
            out += b'%%%02X' % byte
        else:
            out.append(byte)
    return bytes(out)


def _message(result):
    data = getattr(result, '_result', None) or {}
    for key in ('msg', 'stderr', 'reason'):
        value = data.get(key)
        if value:
            # ssh's own line ends would end up at the message's end.
            return (value if isinstance(value, (str, bytes)) else str(value)).strip()
    if data.get('rc') is not None:
        return 'non-zero return code %s' % data.get('rc')
    return ''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'expdeployd_hosts'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super(CallbackModule, self).__init__(*args, **kwargs)
        self._fd = None
        self._first_failure = {}
        number = os.environ.get('EXPDEPLOYD_HOST_REPORT_FD', '')
        if number.isdigit():
            self._fd = int(number)

    def _write(self, data):
        if self._fd is None:
            return
        try:
            while data:
                written = os.write(self._fd, data)
                data = data[written:]
        except OSError:
            self._fd = None

    def _note_failure(self, result, message=None):
        host = result._host.get_name()
        if host in self._first_failure:
            return
        self._first_failure[host] = (result._task.get_name(), message if message is not None else _message(result))

    def v2_playbook_on_start(self, playbook):
        self._write(HEADER)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if not ignore_errors:
            self._note_failure(result)

    def v2_runner_on_unreachable(self, result):
        self._note_failure(result)

    def v2_playbook_on_stats(self, stats):
        lines = []
        for host in sorted(stats.processed.keys()):
            counts = stats.summarize(host)
            task, message = self._first_failure.get(host, ('', ''))
            fields = [b'host', _escaped(host, 255)]
            for key in ('ok', 'changed', 'failures', 'unreachable', 'skipped'):
                fields.append(str(int(counts.get(key, 0))).encode('ascii'))
            fields.append(_escaped(task, TASK_BYTES))
            fields.append(_escaped(message, MESSAGE_BYTES))
            lines.append(b'\t'.join(fields) + b'\n')
        self._write(b''.join(lines) + b'end\n')
