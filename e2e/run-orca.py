#!/usr/bin/python3
# Runs Orca (arguments as for orca) for one test run, on that run's own
# display and buses:
# - its debug log is written a line at a time: Orca opens it block-buffered,
#   and a test that reads what was said would see the last words only once
#   several kilobytes more are logged;
# - it does not look for other Orcas of the same user by process name: those
#   belong to other runs or to the user's own desktop, and Orca would refuse
#   to start beside them (or, with --replace, kill them).
import builtins
import runpy
import subprocess
import sys

_open = builtins.open
_popen = subprocess.Popen


def line_buffered(file, mode='r', buffering=-1, *args, **kwargs):
    if isinstance(file, str) and 'w' in mode and 'b' not in mode and buffering == -1 and f'--debug-file={file}' in sys.argv:
        buffering = 1
    return _open(file, mode, buffering, *args, **kwargs)


class NoOtherOrcas(_popen):
    def __init__(self, args, *rest, **kwargs):
        if isinstance(args, str) and args.startswith('pgrep ') and args.endswith(' -x orca'):
            args = 'true'
        super().__init__(args, *rest, **kwargs)


builtins.open = line_buffered
subprocess.Popen = NoOtherOrcas
sys.argv = ['/usr/bin/orca', *sys.argv[1:]]
runpy.run_path('/usr/bin/orca', run_name='__main__')
