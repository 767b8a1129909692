"""The tools that make, check and sign the Windows downloads, one package:
each runs as `python3 -m release.FOLDER.MODULE` with the source tree on
PYTHONPATH, as CMake's python_module and scripts/sign give it."""
