"""The tests of the signing and its proof."""
