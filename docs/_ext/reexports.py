"""Cross-references to re-exported names.

Every public object is documented once, under the shortest public name it
has (``mvl.ChainResult``, not ``mvl.results.ChainResult``). A reference to
any other name of the same object (a subpackage that re-exports it, or the
module that defines it) resolves to that page: the target is imported and
matched by identity against the documented objects.
"""

from __future__ import annotations

import importlib
import inspect
from typing import Any

from docutils import nodes
from sphinx.addnodes import pending_xref
from sphinx.application import Sphinx
from sphinx.environment import BuildEnvironment

from api_pages import FOLDER, MODULES, shadowed


def _by_attributes(name: str) -> tuple[Any, str] | None:
    """As Python reads ``name`` after importing its first part: attribute by
    attribute (so ``mvl.scan`` is the function the package exports, not the
    module of the same name)."""
    parts = name.split(".")
    try:
        obj: Any = importlib.import_module(parts[0])
    except ImportError:
        return None
    module = parts[0]
    for part in parts[1:]:
        if not hasattr(obj, part):
            return None
        obj = getattr(obj, part)
        module = obj.__name__ if inspect.ismodule(obj) else module
    return obj, module


def _by_module(name: str) -> tuple[Any, str] | None:
    """The longest importable prefix of ``name``, then attributes."""
    parts = name.split(".")
    for split in range(len(parts), 0, -1):
        module = ".".join(parts[:split])
        try:
            obj: Any = importlib.import_module(module)
        except ImportError:
            continue
        try:
            for attr in parts[split:]:
                obj = getattr(obj, attr)
        except AttributeError:
            return None
        return obj, module
    return None


def _find(name: str) -> tuple[Any, str] | None:
    """The object a dotted name denotes and the module it is reached from,
    or None."""
    return _by_attributes(name) or _by_module(name)


def _lookup(name: str) -> Any:
    """The object a dotted name denotes, or None."""
    found = _find(name)
    return None if found is None else found[0]


def _documented(app: Sphinx, env: BuildEnvironment) -> dict[int, str]:
    """id of each documented object -> its documented name (shortest wins);
    kept on the application, not in the pickled environment."""
    cache: dict[int, str] | None = getattr(app, "_mvl_documented", None)
    if cache is None:
        cache = {}
        for name in sorted(env.get_domain("py").objects, key=len, reverse=True):
            obj = _lookup(name)
            if obj is not None and not isinstance(obj, (int, float, str, bool, type(None))):
                cache[id(obj)] = name
        app._mvl_documented = cache  # type: ignore[attr-defined]
    return cache


def _candidates(node: pending_xref) -> list[str]:
    """The dotted names a reference may mean: as written when it is
    absolute, else relative to the module and class in force where it was
    written, or to the module that defines the object of the page."""
    target = node["reftarget"].lstrip(".~")
    names = [target] if target.startswith(("mvl.", "_mvl.")) or target in ("mvl", "_mvl") else []
    module, cls = node.get("py:module"), node.get("py:class")
    if module:
        names += [f"{module}.{cls}.{target}"] if cls else []
        names.append(f"{module}.{target}")
    page_object = _lookup(node["refdoc"].rsplit("/", 1)[-1]) if "generated/" in node["refdoc"] else None
    home = getattr(page_object, "__module__", None)
    if isinstance(home, str) and home.startswith("mvl"):
        if isinstance(page_object, type):
            names.append(f"{home}.{page_object.__name__}.{target}")
        names.append(f"{home}.{target}")
    return names


def resolve(app: Sphinx, env: BuildEnvironment, node: pending_xref, contnode: nodes.Element) -> Any:
    """Resolves a reference the Python domain did not find: to the page of
    the same object under its documented name, or, for an object of an
    internal module, to that module's entry among the internals."""
    if node.get("refdomain") != "py":
        return None
    domain = env.get_domain("py")
    documented = _documented(app, env)
    for name in _candidates(node):
        found = _find(name)
        if found is None:
            continue
        obj, reached_from = found
        if node.get("reftype") == "mod" and name in MODULES and shadowed(name):
            return env.get_domain("std").resolve_xref(env, node["refdoc"], app.builder, "doc", f"/{FOLDER}/{name}",
                                                      node, contnode)
        if name in domain.objects:  # a constant, which identity cannot tell
            return domain.resolve_xref(env, node["refdoc"], app.builder, "obj", name, node, contnode)
        if id(obj) in documented:
            return domain.resolve_xref(env, node["refdoc"], app.builder, "obj", documented[id(obj)], node, contnode)
        module = getattr(obj, "__module__", None)
        for home in (module, reached_from):
            if isinstance(home, str) and home in domain.modules:
                return domain.resolve_xref(env, node["refdoc"], app.builder, "mod", home, node, contnode)
    return None


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("missing-reference", resolve)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
