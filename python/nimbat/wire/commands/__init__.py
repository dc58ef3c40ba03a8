"""Wire commands handled in Python."""
