"""The `lumra` console command: runs the command line in-process and exits with its code.

`pip install .` installs a `lumra` script that calls `console()`; `python -m lumra`
does the same.
"""

import sys


def console() -> None:
    from ._lumra import main

    sys.exit(main())


if __name__ == "__main__":
    # `python -m lumra` puts the path of this file first; usage lines name the command.
    sys.argv[0] = "lumra"
    console()
