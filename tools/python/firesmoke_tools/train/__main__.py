"""python3 -m firesmoke_tools.train: see options.py for the command."""

import sys

from .run import main

sys.exit(main())
