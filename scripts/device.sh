#!/bin/sh
# The virtual ARM device (doc/virtual-device.md): its host side is the
# Python package virtual_device/host/.
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH=$root${PYTHONPATH:+:$PYTHONPATH} exec python3 -P -m virtual_device.host "$@"
