"""Platform behaviour of the built extension, checked in child interpreters.

(a) The module is built for CPython 3.10 and must refuse, with a clear
    ImportError, to initialise under another minor version.
(b) NumPy is needed only for the spectrum: everything else must work in an
    interpreter that cannot import NumPy at all.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _mvl

TIMEOUT = 120  # seconds; a guard against a hung child, not a performance check

# Minor versions whose C API still provides every symbol a 3.10 build links
# against, so the dynamic loader gets as far as the module's init function.
# (3.13 and 3.8 or older fail earlier, inside dlopen, with "undefined symbol".)
OTHER_MINORS = (11, 12, 9)


def _clean_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONNOUSERSITE"] = "1"
    return env


def _pyenv_root():
    root = os.environ.get("PYENV_ROOT")
    if root:
        return root
    if shutil.which("pyenv"):
        try:
            out = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=30)
            if out.returncode == 0 and out.stdout.strip():
                return out.stdout.strip()
        except (OSError, subprocess.SubprocessError):
            pass
    return os.path.expanduser("~/.pyenv")


def _other_interpreters():
    """One interpreter per minor version in OTHER_MINORS, as {minor: path}."""
    candidates = sorted(glob.glob(os.path.join(_pyenv_root(), "versions", "*", "bin", "python3.*")))
    for directory in ("/usr/bin", "/usr/local/bin"):
        candidates += sorted(glob.glob(os.path.join(directory, "python3.*")))
    candidates += [shutil.which(f"python3.{m}") or "" for m in OTHER_MINORS]
    found = {}
    for path in candidates:
        if not re.fullmatch(r"python3\.\d+", os.path.basename(path)) or "/shims/" in path:
            continue
        minor = int(os.path.basename(path).split(".")[1])
        if minor in OTHER_MINORS and minor not in found and os.access(path, os.X_OK):
            found[minor] = os.path.realpath(path)
    return [found[m] for m in OTHER_MINORS if m in found]


OTHER_INTERPRETERS = _other_interpreters()

IMPORT_PROBE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
report = {"version": sys.version, "version_info": list(sys.version_info[:2])}
try:
    import _mvl
except BaseException as exc:
    report.update(kind=type(exc).__name__, message=str(exc),
                  loaded="_mvl" in sys.modules)
else:
    report.update(kind=None, file=_mvl.__file__)
print(json.dumps(report))
"""


@pytest.mark.parametrize("interpreter", OTHER_INTERPRETERS or [None],
                         ids=[os.path.basename(p) for p in OTHER_INTERPRETERS] or ["none-found"])
def test_other_minor_version_refused(tmp_path, interpreter):
    if interpreter is None:
        reason = "no Python interpreter other than 3.10 (3.9, 3.11 or 3.12) found"
        if "CI" in os.environ:
            pytest.fail(reason)
        pytest.skip(reason)
    # another minor version does not look for the cpython-310 suffix, so the
    # build goes in under the plain extension-module name
    shutil.copyfile(_mvl.__file__, tmp_path / "_mvl.so")
    out = subprocess.run([interpreter, "-I", "-c", IMPORT_PROBE, str(tmp_path)],
                         capture_output=True, text=True, env=_clean_env(), timeout=TIMEOUT)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["version_info"] != [3, 10]
    assert report["kind"] == "ImportError", report
    assert report["message"] == (
        "Python version mismatch: module was compiled for Python 3.10, but the "
        f"interpreter version is incompatible: {report['version']}.")
    assert report["loaded"] is False


NUMPY_FREE_PROBE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
report = {}
try:
    import numpy
except ImportError as exc:
    report["numpy_import"] = type(exc).__name__
else:
    report["numpy_import"] = "succeeded from " + str(numpy.__file__)
    print(json.dumps(report))
    raise SystemExit(0)

import _mvl
report["file"] = _mvl.__file__
report["numpy_loaded_by_import"] = "numpy" in sys.modules
report["version"] = _mvl.__version__
report["initial_limit"] = _mvl.get_max_clifford_mode()
_mvl.set_max_clifford_mode(max_mode=1)
report["lowered_limit"] = _mvl.get_max_clifford_mode()
try:
    _mvl.DiracOperator(1, 1, 2)
except ValueError as exc:
    report["too_large"] = str(exc)
_mvl.set_max_clifford_mode(16)

op = _mvl.DiracOperator(1, 1, 2)
report["type"] = list(op.get_type())
report["dim"] = op.get_matrix_dimension()
action = _mvl.Action(2.0, 3.0)
report["fresh_s"] = action.calculate_s(op)
rng = _mvl.GslRng(seed=7)
sampler = _mvl.Metropolis(-1.0, 1.0, 0.4, 3, 2718)
report["rates"] = [sampler.update_dirac(op) for _ in range(2)]
report["traces"] = [_mvl.Action(1, 0).calculate_s(op), _mvl.Action(0, 1).calculate_s(op)]

errors = []
for _ in range(2):
    try:
        op.get_eigenvalues()
    except BaseException as exc:
        errors.append([type(exc).__name__, isinstance(exc, ImportError), str(exc)])
    else:
        errors.append(None)
report["eigen_errors"] = errors
# the operator stays usable after the failed call
report["s_after_failure"] = action.calculate_s(op)
report["numpy_loaded_at_end"] = "numpy" in sys.modules
print(json.dumps(report))
"""


def test_everything_but_the_spectrum_works_without_numpy(tmp_path):
    # -S: no site-packages, so NumPy cannot be found; the extension must keep
    # its own file name here, since 3.10 only loads it under that suffix
    shutil.copyfile(_mvl.__file__, tmp_path / Path(_mvl.__file__).name)
    out = subprocess.run([sys.executable, "-I", "-S", "-c", NUMPY_FREE_PROBE, str(tmp_path)],
                         capture_output=True, text=True, env=_clean_env(), timeout=TIMEOUT)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["numpy_import"] == "ModuleNotFoundError"
    assert Path(report["file"]).parent == tmp_path
    assert report["numpy_loaded_by_import"] is False
    assert report["version"] == "0.2.0"
    assert report["initial_limit"] == 16
    assert report["lowered_limit"] == 1
    assert report["too_large"] == ("Clifford algebra mode (p+q) is too large. Max supported is 1 "
                                   "to prevent excessive memory allocation.")
    assert report["type"] == [1, 1] and report["dim"] == 2
    # fresh (1, 1), N = 2: Tr D^2 = 8 N^2, Tr D^4 = 32 N^2
    assert report["fresh_s"] == 2.0 * 32 + 3.0 * 128

    # the same run in this process, with NumPy available, must agree exactly
    op = _mvl.DiracOperator(1, 1, 2)
    sampler = _mvl.Metropolis(-1.0, 1.0, 0.4, 3, 2718)
    assert report["rates"] == [sampler.update_dirac(op) for _ in range(2)]
    assert report["traces"] == [_mvl.Action(1, 0).calculate_s(op), _mvl.Action(0, 1).calculate_s(op)]
    assert 0.0 < report["rates"][0] < 1.0

    for error in report["eigen_errors"]:
        assert error is not None, "get_eigenvalues worked without NumPy"
        name, is_import_error, message = error
        assert name in ("ModuleNotFoundError", "ImportError") and is_import_error
        assert "numpy" in message
    assert report["s_after_failure"] == _mvl.Action(2.0, 3.0).calculate_s(op)
    assert report["numpy_loaded_at_end"] is False


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils' nm is not installed")
def test_module_exports_only_its_init_function():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", _mvl.__file__], check=True, capture_output=True, text=True
    ).stdout
    exported = sorted(line.split()[-1] for line in listing.splitlines() if line.strip())
    assert exported == ["PyInit__mvl"]
