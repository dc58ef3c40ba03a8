"""``python -m nimbat serve [--dir ./data] [--host 127.0.0.1] [--port 27017]``."""

import sys

USAGE = "usage: python -m nimbat serve [--dir DIR] [--host HOST] [--port PORT] [options]\n" \
        "       python -m nimbat serve --help"


def main(argv):
    if not argv or argv[0] != "serve":
        print(USAGE, file=sys.stderr)
        return 2
    from nimbat.serve import main as serve

    return serve(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
