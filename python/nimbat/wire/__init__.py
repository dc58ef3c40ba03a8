"""Services of the package that the native wire server calls back into."""
