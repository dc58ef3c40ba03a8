"""The package's storage-side helpers."""
