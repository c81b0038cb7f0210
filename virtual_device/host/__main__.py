"""scripts/device.sh: the virtual ARM device's command line."""

import sys

from .cli import main

sys.exit(main(sys.argv[1:]))
