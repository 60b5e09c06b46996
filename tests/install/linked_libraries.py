"""Which shared libraries the installed extension modules load, and from where.

Prints the ``ldd`` of ``_mvl`` and ``mvl._engine`` and fails unless every
library resolves either to the system's base (the C library and its parts,
the C++ and GCC runtimes) or to a file inside the given folder (the wheel's
own libraries, inside the venv).

Usage: python linked_libraries.py --within FOLDER
"""

import argparse
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

SYSTEM_BASE = re.compile(r"^(linux-vdso|ld-linux-x86-64|libc|libm|libdl|librt|libpthread|libstdc\+\+|libgcc_s)\.so")


def module_file(name: str) -> Path:
    found = importlib.util.find_spec(name)
    if found is None or found.origin is None:
        raise SystemExit(f"{name} is not installed")
    return Path(found.origin)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--within", type=Path, required=True)
    within = parser.parse_args().within.resolve()
    problems = []
    for name in ("_mvl", "mvl._engine"):
        path = module_file(name)
        listing = subprocess.run(["ldd", str(path)], check=True, capture_output=True, text=True).stdout
        print(f"ldd {path}:\n{listing}", end="")
        for line in listing.splitlines():
            library = line.split()[0]
            target = line.split("=>")[1].split("(")[0].strip() if "=>" in line else library
            if "not found" in line:
                problems.append(f"{name}: {library} not found")
            elif not SYSTEM_BASE.match(Path(library).name) and not Path(target).resolve().is_relative_to(within):
                problems.append(f"{name}: {library} resolves to {target}, outside the system base and {within}")
    for problem in problems:
        print("FAILED:", problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
