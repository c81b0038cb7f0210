#!/bin/sh
# The virtual ARM device (doc/virtual-device.md): its host side is
# virtual_device/device.py.
exec python3 "$(dirname "$0")/../virtual_device/device.py" "$@"
