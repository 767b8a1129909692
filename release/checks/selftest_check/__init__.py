"""The self-test, run under Wine from the ZIPs, as pytest suites."""
