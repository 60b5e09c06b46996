"""Where two OpenBLAS releases part: the routines mvl calls, on the same input.

Calls, through ctypes, each BLAS and LAPACK routine that mvl's results go
through (zgemm, zheev for values and for vectors, dsyev, zgesdd) in two
OpenBLAS libraries on the same seeded random matrices, one thread, and
prints per routine and size whether the outputs are bit-identical and, if
not, the largest relative difference. Between scipy-openblas32 (the wheels')
and Debian's OpenBLAS (the source build's) this shows where the chains of the
two builds part, as docs/install.md describes.

Usage: OPENBLAS_NUM_THREADS=1 python lapack_releases.py LIBRARY_A PREFIX_A LIBRARY_B PREFIX_B
(PREFIX is the libraries' symbol prefix: "" for Debian's, "scipy_" for the wheels').
"""

import ctypes
import sys

import numpy as np

SIZES = (10, 40, 200)


def pointer(array: np.ndarray) -> ctypes.c_void_p:
    return array.ctypes.data_as(ctypes.c_void_p)


def by_ref(*values: int) -> list[ctypes.c_int]:
    return [ctypes.c_int(v) for v in values]


class Lapack:
    def __init__(self, path: str, prefix: str) -> None:
        self.library, self.prefix = ctypes.CDLL(path), prefix

    def routine(self, name: str):  # type: ignore[no-untyped-def]
        return getattr(self.library, self.prefix + name)

    def zgemm(self, a: np.ndarray, b: np.ndarray) -> np.ndarray:
        n = a.shape[0]
        c = np.zeros((n, n), complex, order="F")
        one, zero = np.array([1.0 + 0j]), np.array([0j])
        (size,) = by_ref(n)
        self.routine("zgemm_")(b"N", b"N", ctypes.byref(size), ctypes.byref(size), ctypes.byref(size), pointer(one),
                               pointer(np.asfortranarray(a)), ctypes.byref(size), pointer(np.asfortranarray(b)),
                               ctypes.byref(size), pointer(zero), pointer(c), ctypes.byref(size), 1, 1)
        return c

    def zheev(self, h: np.ndarray, jobz: bytes) -> np.ndarray:
        n = h.shape[0]
        a, w, rwork = np.asfortranarray(h.copy()), np.zeros(n), np.zeros(3 * n)
        work = np.zeros(64 * n, complex)
        size, lwork, info = by_ref(n, 64 * n, 0)
        self.routine("zheev_")(jobz, b"U", ctypes.byref(size), pointer(a), ctypes.byref(size), pointer(w),
                               pointer(work), ctypes.byref(lwork), pointer(rwork), ctypes.byref(info), 1, 1)
        return np.concatenate([w, np.ravel(a, order="F").view(float)]) if jobz == b"V" else w

    def dsyev(self, s: np.ndarray) -> np.ndarray:
        n = s.shape[0]
        a, w, work = np.asfortranarray(s.copy()), np.zeros(n), np.zeros(64 * n)
        size, lwork, info = by_ref(n, 64 * n, 0)
        self.routine("dsyev_")(b"N", b"U", ctypes.byref(size), pointer(a), ctypes.byref(size), pointer(w),
                               pointer(work), ctypes.byref(lwork), ctypes.byref(info), 1, 1)
        return w

    def zgesdd(self, m: np.ndarray) -> np.ndarray:
        n = m.shape[0]
        a, s, rwork = np.asfortranarray(m.copy()), np.zeros(n), np.zeros(7 * n)
        iwork, unused, work = np.zeros(8 * n, np.int32), np.zeros(1, complex), np.zeros(64 * n, complex)
        size, one, lwork, info = by_ref(n, 1, 64 * n, 0)
        self.routine("zgesdd_")(b"N", ctypes.byref(size), ctypes.byref(size), pointer(a), ctypes.byref(size),
                                pointer(s), pointer(unused), ctypes.byref(one), pointer(unused), ctypes.byref(one),
                                pointer(work), ctypes.byref(lwork), pointer(rwork), pointer(iwork),
                                ctypes.byref(info), 1)
        return s


def main() -> None:
    first, second = Lapack(sys.argv[1], sys.argv[2]), Lapack(sys.argv[3], sys.argv[4])
    rng = np.random.default_rng(2027)
    for n in SIZES:
        a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        h, s = a + a.conj().T, a.real + a.real.T
        cases = {
            "zgemm": lambda lib: lib.zgemm(a, h),
            "zheev (values)": lambda lib: lib.zheev(h, b"N"),
            "zheev (values and vectors)": lambda lib: lib.zheev(h, b"V"),
            "dsyev (values)": lambda lib: lib.dsyev(s),
            "zgesdd (singular values)": lambda lib: lib.zgesdd(a),
        }
        for name, run in cases.items():
            x, y = run(first), run(second)
            if np.array_equal(x, y):
                print(f"  n = {n:3d} {name}: bit-identical")
            else:
                scale = np.maximum(np.abs(x), np.finfo(float).tiny)
                print(f"  n = {n:3d} {name}: {int((x != y).sum())} of {x.size} numbers differ, "
                      f"largest relative difference {float(np.max(np.abs(x - y) / scale)):.1e}")


if __name__ == "__main__":
    main()
