"""The virtual ARM device's host side: what scripts/device.sh runs
(python3 -m virtual_device.host), and what the device suites and the
benchmark import.  doc/virtual-device.md and doc/power-cuts.md say what it
does.
"""
