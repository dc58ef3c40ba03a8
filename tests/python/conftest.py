"""Runs the Python tests against a built tree.

The build lays out an importable package at <build>/python/nimbat (the extension module next to
links to python/nimbat/*). NIMBAT_BUILD_DIR names the build (default: the release build); when
its package folder exists it goes first on sys.path, so `import nimbat` finds the fresh build
rather than an installed copy.
"""

import os
import sys

_build_dir = os.environ.get("NIMBAT_BUILD_DIR", "/work/main/build/release")
_package_root = os.path.join(_build_dir, "python")
if os.path.isdir(_package_root) and _package_root not in sys.path:
    sys.path.insert(0, _package_root)

# Lets the test modules import their shared tables (surface.py) by plain module name.
_here = os.path.dirname(os.path.abspath(__file__))
if _here not in sys.path:
    sys.path.insert(1, _here)
