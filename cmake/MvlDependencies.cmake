# Finds the libraries the core links: Armadillo (used header-only), GSL, and
# OpenBLAS, which provides both BLAS and LAPACK. They may live under any
# prefix: the system's, CMAKE_PREFIX_PATH (which Spack's `spack load` sets), an
# active conda environment, the roots that environment modules export
# (<NAME>_ROOT, EasyBuild's EBROOT<NAME>, CPATH and LIBRARY_PATH), or what
# pkg-config reports. A library found nowhere stops the configuration with one
# message that names every missing piece and the package that brings it.
#
# Results: ARMADILLO_INCLUDE_DIR, OPENBLAS_LIBRARY, GSL_INCLUDE_DIRS and
# GSL_LIBRARY (cache variables, so a user may also set them by hand).
include_guard(GLOBAL)

if(DEFINED ENV{CONDA_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH "$ENV{CONDA_PREFIX}")
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(MVL_PC_ARMADILLO QUIET armadillo)
  pkg_check_modules(MVL_PC_OPENBLAS QUIET openblas)
  pkg_check_modules(MVL_PC_GSL QUIET gsl)
endif()

# Prefixes named by the environment for one library: its root variables and
# the directories pkg-config reported.
function(mvl_library_hints out name)
  set(hints)
  foreach(var ${name}_ROOT ${name}_DIR EBROOT${name})
    if(DEFINED ENV{${var}})
      list(APPEND hints "$ENV{${var}}")
    endif()
  endforeach()
  set(${out} ${hints} PARENT_SCOPE)
endfunction()

mvl_library_hints(armadillo_roots ARMADILLO)
find_path(ARMADILLO_INCLUDE_DIR armadillo
  HINTS ${armadillo_roots} ${MVL_PC_ARMADILLO_INCLUDE_DIRS} ENV CPATH
  PATH_SUFFIXES include)

# The plain name first, so that where the system's loader chooses among
# OpenBLAS's builds (Debian's alternatives), the modules load its choice.
# Debian's packages keep each threading variant in a folder of its own, which
# is where a private prefix made from them has its library.
mvl_library_hints(openblas_roots OPENBLAS)
find_library(OPENBLAS_LIBRARY NAMES openblas
  HINTS ${openblas_roots} ENV LIBRARY_PATH
  PATH_SUFFIXES lib lib64)
if(NOT OPENBLAS_LIBRARY)
  find_library(OPENBLAS_LIBRARY NAMES openblas
    HINTS ${openblas_roots} ${MVL_PC_OPENBLAS_LIBRARY_DIRS} ENV LIBRARY_PATH
    PATH_SUFFIXES openblas-pthread openblas-openmp openblas-serial lib/openblas-pthread lib/openblas-openmp)
endif()

mvl_library_hints(gsl_roots GSL)
if(NOT GSL_ROOT_DIR)
  foreach(root ${gsl_roots} ${MVL_PC_GSL_PREFIX})
    set(GSL_ROOT_DIR "${root}")
    break()
  endforeach()
endif()
find_package(GSL QUIET)

set(missing "")
if(NOT ARMADILLO_INCLUDE_DIR)
  string(APPEND missing "\n  Armadillo (headers): Debian/Ubuntu libarmadillo-dev, Fedora/RHEL armadillo-devel (EPEL), conda-forge armadillo, Spack armadillo")
endif()
if(NOT OPENBLAS_LIBRARY)
  string(APPEND missing "\n  OpenBLAS (BLAS and LAPACK): Debian/Ubuntu libopenblas-dev, Fedora/RHEL openblas-devel, conda-forge openblas, Spack openblas")
endif()
if(NOT GSL_FOUND)
  string(APPEND missing "\n  GSL: Debian/Ubuntu libgsl-dev, Fedora/RHEL gsl-devel, conda-forge gsl, Spack gsl")
endif()
if(missing)
  message(FATAL_ERROR
    "mvl cannot be built: these libraries were not found (what is missing, then the package that brings it):${missing}\n"
    "Install them, or name the prefix that holds them, for example\n"
    "  CMAKE_PREFIX_PATH=/path/to/prefix pip install .\n"
    "(an active conda environment, `spack load` and environment modules that set <NAME>_ROOT, CPATH and LIBRARY_PATH are found by themselves).")
endif()
message(STATUS "Armadillo headers: ${ARMADILLO_INCLUDE_DIR}")
message(STATUS "OpenBLAS: ${OPENBLAS_LIBRARY}")
message(STATUS "GSL: ${GSL_LIBRARY} (headers ${GSL_INCLUDE_DIRS})")
