"""Configuring the build where a library is missing stops with one message that says what to install."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LIBRARIES = {
    "Armadillo": ["libarmadillo-dev", "armadillo-devel", "conda-forge armadillo", "Spack armadillo"],
    "OpenBLAS": ["libopenblas-dev", "openblas-devel", "conda-forge openblas", "Spack openblas"],
    "GSL": ["libgsl-dev", "gsl-devel", "conda-forge gsl", "Spack gsl"],
}


@pytest.fixture(scope="module")
def configure_without_libraries(tmp_path_factory):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake on PATH")
    build = tmp_path_factory.mktemp("configure")
    # Every search is re-rooted into an empty folder and pkg-config sees no
    # files: nothing the machine has can be found.
    empty = tmp_path_factory.mktemp("empty")
    env = {**os.environ, "PKG_CONFIG_LIBDIR": str(empty)}
    for name in ("CMAKE_PREFIX_PATH", "CONDA_PREFIX", "CPATH", "LIBRARY_PATH"):
        env.pop(name, None)
    return subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(build), "-DMVL_BUILD_PYTHON=OFF", f"-DCMAKE_FIND_ROOT_PATH={empty}",
         "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY", "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY"],
        capture_output=True, text=True, env=env,
    )  # fmt: skip


def test_configuration_fails_with_one_message(configure_without_libraries):
    assert configure_without_libraries.returncode != 0
    assert configure_without_libraries.stderr.count("CMake Error") == 1


@pytest.mark.parametrize("library", LIBRARIES)
def test_message_names_the_package_on_every_platform(configure_without_libraries, library):
    # CMake wraps long message lines: compare with the white space folded.
    message = " ".join(configure_without_libraries.stderr.split())
    assert library in message
    for package in LIBRARIES[library]:
        assert package in message, (library, package)
    assert "CMAKE_PREFIX_PATH" in message
