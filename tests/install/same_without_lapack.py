"""Which smoke results two builds on different OpenBLAS releases share.

Compares two JSON lines of tests/install/smoke.py. The results that call no
LAPACK routine (the multicanonical run of type (2, 0), and the command line's
chain of type (1, 3) without spectra or eigenvalue moves) must be
identical; the others go through zheev (spectra, eigenvalue moves) and are
printed as equal or not.

Usage: python same_without_lapack.py DIGESTS_A DIGESTS_B
"""

import json
import sys

WITHOUT_LAPACK = ("multicanonical", "command_line")


def main() -> int:
    first, second = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    failed = False
    for key in sorted(first):
        same = first[key] == second[key]
        print(f"  {key}: {'identical' if same else 'different'}"
              + ("" if key in WITHOUT_LAPACK else " (goes through LAPACK)"))
        failed |= key in WITHOUT_LAPACK and not same
    if failed:
        print("FAILED: results that call no LAPACK routine differ between the OpenBLAS releases", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
