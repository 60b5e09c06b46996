"""Every public name is documented: the API pages of the documentation site
are made from these docstrings (docs/_ext/api_pages.py), so a public name
without one would be a page without text.

Public names are those in the ``__all__`` of the public modules that the site
documents; every subpackage of mvl must be one of them. Functions, classes
and modules need a docstring of their own (not one inherited, nor the
signature that dataclasses write); constants need a ``#:`` comment, which
Sphinx shows as their description; public methods of public classes need a
docstring too.

What the docstrings say is checked when the site is built: numpydoc
validates their sections (the checks are listed in docs/conf.py) and
docs/_ext/raises_check.py their Raises sections, whose reading of a
function's source is tested here.
"""

from __future__ import annotations

import importlib
import inspect
import pkgutil
import sys
from pathlib import Path
from types import FunctionType

import pytest
from sphinx.pycode import ModuleAnalyzer

import mvl

sys.path.insert(0, str(Path(__file__).parents[3] / "docs" / "_ext"))
from api_pages import MODULES  # noqa: E402  (the modules of the API reference)
from raises_check import documented_raises, raised_names  # noqa: E402


def own_docstring(obj: object) -> str:
    doc = obj.__dict__.get("__doc__") if isinstance(obj, type) else getattr(obj, "__doc__", None)
    if isinstance(obj, type) and doc and doc.startswith(f"{obj.__name__}("):
        return ""  # the signature a dataclass writes when it has no docstring
    return (doc or "").strip()


def defining_module(module: str, name: str) -> str:
    """The module whose source assigns a constant that ``module`` exports."""
    for candidate in (module, *sorted(sys.modules)):
        if candidate.startswith("mvl") and name in vars(sys.modules[candidate]) and candidate != "mvl.__main__":
            try:
                if ("", name) in ModuleAnalyzer.for_module(candidate).find_attr_docs():
                    return candidate
            except Exception:  # an extension module has no source
                continue
    return module


def public_names() -> list[tuple[str, str]]:
    return [(module, name) for module in MODULES for name in importlib.import_module(module).__all__]


def test_every_subpackage_is_in_the_reference():
    packages = {info.name for info in pkgutil.walk_packages(mvl.__path__, "mvl.") if info.ispkg}
    assert packages <= set(MODULES)


@pytest.mark.parametrize("module", MODULES)
def test_public_module_has_a_docstring(module):
    assert own_docstring(importlib.import_module(module))


@pytest.mark.parametrize("module, name", public_names())
def test_public_name_has_a_docstring(module, name):
    obj = getattr(importlib.import_module(module), name)
    if inspect.isclass(obj) or inspect.isroutine(obj) or inspect.ismodule(obj):
        assert own_docstring(obj), f"{module}.{name} has no docstring"
    else:  # a constant: documented by a #: comment where it is assigned
        home = defining_module(module, name)
        assert ("", name) in ModuleAnalyzer.for_module(home).find_attr_docs(), \
            f"{module}.{name} has no #: comment in {home}"


@pytest.mark.parametrize("module, name", [(m, n) for m, n in public_names()
                                          if inspect.isclass(getattr(importlib.import_module(m), n))])
def test_public_methods_have_docstrings(module, name):
    """Methods, not properties (attributes, like the fields of a dataclass);
    an override may take the docstring of the method it overrides."""
    cls = getattr(importlib.import_module(module), name)
    missing = [attr for attr, value in vars(cls).items()
               if not attr.startswith("_") and isinstance(value, (FunctionType, classmethod, staticmethod))
               and not inspect.getdoc(getattr(cls, attr))]
    assert not missing, f"{module}.{name}: no docstring on {', '.join(missing)}"


def _raises_in_several_ways(x: int) -> int:
    """Raise in the ways the Raises check must tell apart.

    Raises
    ------
    ValueError
        Negative x.
    mvl.StateError or KeyError
        Never; listed to show qualified names and alternatives.
    """

    def later() -> None:
        raise RuntimeError("raised when called, not by the function")

    if x < 0:
        raise ValueError(f"negative: {x}")
    try:
        return 1 // x
    except ZeroDivisionError:
        if x == 0:
            raise  # a re-raise names nothing
        raise mvl.StateError("unreachable") from None


def test_raises_check_reads_the_functions_own_raise_statements():
    assert raised_names(_raises_in_several_ways) == {"ValueError", "StateError"}
    assert raised_names(len) == set()  # no source


def test_raises_check_reads_the_names_a_raises_section_lists():
    assert documented_raises(_raises_in_several_ways.__doc__ or "") == {"ValueError", "StateError", "KeyError"}
