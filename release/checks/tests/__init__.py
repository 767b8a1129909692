"""The tests of the release checks."""
