"""Writes the pages of the API reference from the ``__all__`` of each public
module, before Sphinx reads the sources, so that a new public name gets its
page without anyone editing the documentation.

Each object is documented once, at the first module of :data:`MODULES` that
exports it (``mvl.ChainResult``, not ``mvl.results.ChainResult``); the
pages of the other modules that export it link there.
"""

from __future__ import annotations

import dataclasses
import importlib
import inspect
import pkgutil
import sys
from pathlib import Path
from typing import Any

from sphinx.application import Sphinx
from sphinx.pycode import ModuleAnalyzer
from sphinx.errors import PycodeError

# The public modules, in the order of the reference.
MODULES = (
    "mvl",
    "mvl.analysis",
    "mvl.fermions",
    "mvl.results",
    "mvl.chain",
    "mvl.scan",
    "mvl.symmetry",
    "mvl.tempering",
    "mvl.multicanonical",
    "mvl.spectral",
    "mvl.spectral.stochastic",
    "mvl.io",
    "mvl.io.state",
    "mvl.plots",
    "mvl.cli",
)
FOLDER = "api"


def public_names() -> dict[str, list[str]]:
    """Each public module's ``__all__``."""
    return {name: list(importlib.import_module(name).__all__) for name in MODULES}


def home_pages() -> dict[str, dict[str, str]]:
    """For each module, its names and the documented name of each object."""
    seen: dict[object, str] = {}
    homes: dict[str, dict[str, str]] = {}
    for module, names in public_names().items():
        mod = importlib.import_module(module)
        homes[module] = {}
        for name in names:
            obj = getattr(mod, name)
            # Immutable constants (which identity cannot tell apart: small ints
            # are shared) are documented where they are exported.
            key = (module, name) if isinstance(obj, (int, float, str, tuple)) else id(obj)
            homes[module][name] = seen.setdefault(key, f"{module}.{name}")
    return homes


def shadowed(module: str) -> bool:
    """Whether the package above exports another object under the module's
    name (``mvl.scan`` is the function; the module's page is then not its
    target, and references to the module reach the page by
    docs/_ext/reexports.py)."""
    parent, _, name = module.rpartition(".")
    return bool(parent) and getattr(importlib.import_module(parent), name) is not importlib.import_module(module)


def _page(module: str, homes: dict[str, str]) -> str:
    own = [name for name, home in homes.items() if home == f"{module}.{name}"]
    elsewhere = [(name, home) for name, home in homes.items() if home != f"{module}.{name}"]
    lines = [f"``{module}``", "=" * (len(module) + 4), "", f".. automodule:: {module}", "   :no-members:"]
    lines += ["   :no-index:", ""] if shadowed(module) else [""]
    if own:
        lines += [".. rubric:: Documented here", "", f".. currentmodule:: {module}", "",
                  ".. autosummary::", "   :toctree: generated", "   :nosignatures:", ""]
        lines += [f"   {name}" for name in own] + [""]
    if elsewhere:
        lines += [".. rubric:: Also exported here", ""]
        lines += [f"* ``{name}``: :py:obj:`{home}`" for name, home in elsewhere] + [""]
    return "\n".join(lines)


def internal_modules() -> list[str]:
    """The package's modules that are not public: each says in its docstring
    what it owns, and docstrings refer to them."""
    import mvl

    found = [info.name for info in pkgutil.walk_packages(mvl.__path__, "mvl.")]
    return sorted(name for name in found if name not in MODULES and name != "mvl.__main__")


def _internals_page() -> str:
    lines = ["Internal modules", "================", "",
             "The modules behind the public ones, in the order of the package's layers. Their names",
             "may change between versions; the public names are those of the other pages.", ""]
    for module in internal_modules():
        lines += [f"``{module}``", "-" * (len(module) + 4), "", f".. automodule:: {module}", "   :no-members:", ""]
    return "\n".join(lines)


def _write(path: Path, text: str) -> None:
    if not path.exists() or path.read_text() != text:  # unchanged pages are not read again
        path.write_text(text)


def write_pages(app: Sphinx, config: Any) -> None:
    folder = Path(app.srcdir) / FOLDER
    for module, homes in home_pages().items():
        _write(folder / f"{module}.rst", _page(module, homes))
    _write(folder / "internals.rst", _internals_page())


def filled_by_runs(obj: Any) -> bool:
    """Whether a class is a dataclass with fields that default to a factory:
    the containers that runs fill and files read, not objects one builds."""
    return dataclasses.is_dataclass(obj) and any(
        f.default_factory is not dataclasses.MISSING for f in dataclasses.fields(obj)
    )


def _signature(app: Sphinx, what: str, name: str, obj: Any, options: Any, signature: str | None,
               return_annotation: str | None) -> tuple[str, str | None] | None:
    """Leave out the constructor's signature on the pages of such containers:
    a wall of every field, the computed defaults shown as ``<factory>``; their
    Parameters list gives each field with its default."""
    if what == "class" and filled_by_runs(obj):
        return "", return_annotation
    return None


def assigned_comment(name: str, obj: Any) -> list[str]:
    """The ``#:`` comment of a constant, from whichever of the package's
    modules assigns it (``mvl.chain.SEED_LIMIT`` is assigned, and commented,
    in :mod:`mvl.chain.parameters`); empty when there is none."""
    attr = name.rpartition(".")[2]
    for module in sorted(m for m in sys.modules if m.split(".")[0] == "mvl"):
        if vars(sys.modules[module]).get(attr, _MISSING) is not obj:
            continue
        try:
            comment = ModuleAnalyzer.for_module(module).find_attr_docs().get(("", attr))
        except PycodeError:  # no source
            continue
        if comment:
            return list(comment)
    return []


_MISSING = object()


def _constant_doc(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    """A constant documented where it is re-exported has no comment there,
    and autodoc falls back to the docstring of its type (``int([x]) ->
    integer ...``): take its ``#:`` comment from the module that assigns it,
    or nothing."""
    type_doc = inspect.getdoc(type(obj))
    if what in ("data", "attribute") and type_doc and "\n".join(lines).strip() == type_doc.strip():
        lines[:] = assigned_comment(name, obj)


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("config-inited", write_pages)  # before the sources are listed
    app.connect("autodoc-process-signature", _signature)
    app.connect("autodoc-process-docstring", _constant_doc, priority=300)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
