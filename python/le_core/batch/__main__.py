"""python3 -m le_core.batch: see le_core/batch/__init__.py and --help."""

import sys

from .cli import main

sys.exit(main())
