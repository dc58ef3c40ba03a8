"""``python -m nimbat``: the command line. Its one command is ``serve``."""

import sys

USAGE = "usage: python -m nimbat [--help] [--version] serve [options]"

HELP = f"""{USAGE}

An embedded document database with its own storage engine, and a MongoDB wire protocol server.

commands:
  serve       serve a data directory to MongoDB clients until Ctrl-C
              (python -m nimbat serve --help lists its options)

options:
  -h, --help  show this help and exit
  --version   show the version and exit
"""


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        print(HELP, end="")
        return 0
    if argv and argv[0] == "--version":
        from nimbat import __version__

        print(f"nimbat {__version__}")
        return 0
    if not argv or argv[0] != "serve":
        problem = "name a command" if not argv else f"unknown command {argv[0]!r}"
        print(f"{USAGE}\npython -m nimbat: error: {problem} (python -m nimbat --help lists them)",
              file=sys.stderr)
        return 2
    from nimbat.serve import main as serve

    return serve(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
