"""Compatibility names shared with older storage layers of the package."""


class StorageError(Exception):
    """A failure of the package's storage layer (reported to wire clients as InternalError)."""
