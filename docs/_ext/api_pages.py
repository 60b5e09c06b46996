"""Writes the pages of the API reference from the ``__all__`` of each public
module, before Sphinx reads the sources, so that a new public name gets its
page without anyone editing the documentation.

Each object is documented once, at the first module of :data:`MODULES` that
exports it (``mvl.ChainResult``, not ``mvl.results.ChainResult``); the
pages of the other modules that export it link there.
"""

from __future__ import annotations

import importlib
import pkgutil
from pathlib import Path
from typing import Any

from sphinx.application import Sphinx

# The public modules, in the order of the reference.
MODULES = (
    "mvl",
    "mvl.analysis",
    "mvl.fermions",
    "mvl.results",
    "mvl.chain",
    "mvl.scan",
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


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("config-inited", write_pages)  # before the sources are listed
    return {"parallel_read_safe": True, "parallel_write_safe": True}
