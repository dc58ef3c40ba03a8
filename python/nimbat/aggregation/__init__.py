"""Aggregation helpers the native stages call back into."""
