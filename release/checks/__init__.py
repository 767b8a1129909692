"""The checks of the Windows downloads. Each exits 0 when it passes, 1 when
it fails, and SKIPPED when it cannot run here, which ctest reports as a
skip; it says why in one line."""

SKIPPED = 77
