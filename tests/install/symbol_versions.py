"""Whether every ELF file in a wheel stays within the manylinux_2_28 policy.

Reads the version needs (.gnu.version_r) of each shared object in the wheel
and fails if any names a version that auditwheel's manylinux_2_28 policy does
not list for its library family: GLIBC above 2.28, GLIBCXX or CXXABI above
what GCC 8's runtime (the policy's) provides. Prints, per file, the highest
version it needs of each family.

Usage: python symbol_versions.py WHEEL
"""

import io
import json
import sys
import zipfile
from importlib.resources import files

from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

POLICY = "manylinux_2_28"


def allowed_versions() -> dict[str, set[str]]:
    policies = json.loads(files("auditwheel.policy").joinpath("manylinux-policy.json").read_text())
    policy = next(p for p in policies if p["name"] == POLICY)
    return {family: set(versions) for family, versions in policy["symbol_versions"]["x86_64"].items()}


def version_key(version: str) -> tuple[int, ...]:
    return tuple(int(part) if part.isdigit() else -1 for part in version.split("."))


def needed_versions(data: bytes) -> dict[str, set[str]]:
    """Family (GLIBC, GLIBCXX, ...) -> versions that the ELF file needs."""
    needed: dict[str, set[str]] = {}
    for section in ELFFile(io.BytesIO(data)).iter_sections():
        if isinstance(section, GNUVerNeedSection):
            for _, auxiliaries in section.iter_versions():
                for aux in auxiliaries:
                    family, _, version = aux.name.partition("_")
                    needed.setdefault(family, set()).add(version)
    return needed


def main() -> int:
    allowed = allowed_versions()
    problems = []
    with zipfile.ZipFile(sys.argv[1]) as wheel:
        for name in wheel.namelist():
            data = wheel.read(name)
            if not data.startswith(b"\x7fELF"):
                continue
            needed = needed_versions(data)
            highest = {family: max(versions, key=version_key) for family, versions in sorted(needed.items())}
            print(f"{name}: highest needed " + ", ".join(f"{f}_{v}" for f, v in highest.items()))
            for family, versions in needed.items():
                outside = versions - allowed.get(family, set())
                if outside:
                    problems.append(f"{name} needs {family} {sorted(outside, key=version_key)}, outside {POLICY}")
    for problem in problems:
        print("FAILED:", problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
