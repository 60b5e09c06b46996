"""``python -m mvl``: see :mod:`mvl.cli`."""

import sys

from .cli import main

# Guarded: MPI worker ranks started by `python -m mpi4py.futures -m mvl ...`
# import this module under another name and must not run the command.
if __name__ == "__main__":
    sys.exit(main())
