"""Sorting and grouping for stages run with ``allow_disk_use``.

The native stages hand their input here when the caller allows disk use. This package keeps
no spill files of its own: it runs the native in-memory stage, which gives the same result.
"""


def _py_sort_stage(docs, spec, allow_disk_use=False):
    from nimbat._nimbat_core import sort_stage

    return sort_stage(docs, spec, allow_disk_use=False)


def _py_group_stage(docs, spec, allow_disk_use=False):
    from nimbat._nimbat_core import group_stage

    return group_stage(docs, spec, allow_disk_use=False)
