"""A first look at nimbat from Python.

Run with `make run`; the data directory is the first argument (default ./data).
"""

import sys
from pathlib import Path

import nimbat._nimbat_core as core


def main() -> None:
    data_dir = Path(sys.argv[1] if len(sys.argv) > 1 else "data")
    data_dir.mkdir(parents=True, exist_ok=True)
    print(f"nimbat module loaded: {core.__name__}")
    print(f"data directory: {data_dir.resolve()}")
    print(f"largest document: {core.MAX_BSON_OBJECT_SIZE} bytes")


if __name__ == "__main__":
    main()
