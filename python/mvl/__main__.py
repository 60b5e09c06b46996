"""``python -m mvl``: see :mod:`mvl.cli`."""

import sys

from .cli import main

sys.exit(main())
