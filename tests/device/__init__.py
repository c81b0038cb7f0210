"""The virtual ARM device's suites (doc/testing.md)."""
