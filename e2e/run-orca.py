#!/usr/bin/python3
# Runs Orca (arguments as for orca) with its debug log written a line at a
# time: Orca opens it block-buffered, and a test that reads what was said
# would see the last words only once several kilobytes more are logged.
import builtins
import runpy
import sys

_open = builtins.open


def line_buffered(file, mode='r', buffering=-1, *args, **kwargs):
    if isinstance(file, str) and 'w' in mode and 'b' not in mode and buffering == -1 and any(a == f'--debug-file={file}' for a in sys.argv):
        buffering = 1
    return _open(file, mode, buffering, *args, **kwargs)


builtins.open = line_buffered
sys.argv = ['/usr/bin/orca', *sys.argv[1:]]
runpy.run_path('/usr/bin/orca', run_name='__main__')
