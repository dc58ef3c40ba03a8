"""nimbat: an embedded document database with its own transactional storage engine.

The native core is the extension module ``nimbat._nimbat_core``; import what you need from it
(``from nimbat._nimbat_core import TarnLocalClient``). The submodules of this package are the
services the core calls back into; importing any of them has no side effects.
"""

__version__ = "0.1.0"
