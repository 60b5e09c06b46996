"""The Raises check of the API reference, beside numpydoc's own validation.

numpydoc checks the summary, the parameters and the returns of every
docstring it renders (``numpydoc_validation_checks`` in docs/conf.py), but
not whether a function says what it raises. Here every function and method
whose page the site shows is read as source: each exception that its body
raises itself (``raise ValueError(...)``, not a bare re-raise, not in a nested
function) must be named in its Raises section, or the build warns (and with
-W fails). Exceptions raised by the helpers it calls are the docstring's
business; the check sees only the function's own statements.

The names that numpydoc validated are counted; the count is logged at the end
of the build ("numpydoc validated N docstrings").
"""

from __future__ import annotations

import ast
import inspect
import re
import textwrap
from typing import Any

from numpydoc.docscrape import NumpyDocString
from sphinx.application import Sphinx
from sphinx.util import logging

logger = logging.getLogger(__name__)

_ROUTINES = ("function", "method")
_VALIDATED = ("function", "method", "class", "exception", "property")
_warned: set[str] = set()


def raised_names(func: Any) -> set[str]:
    """The class names of the exceptions that ``func``'s own statements raise."""
    try:
        source = textwrap.dedent(inspect.getsource(inspect.unwrap(func)))
    except (OSError, TypeError):  # no source: an extension module, a builtin
        return set()
    tree = ast.parse(source)
    names: set[str] = set()
    pending = list(ast.iter_child_nodes(tree.body[0]))
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)):
            continue  # a nested function raises when it is called, not here
        if isinstance(node, ast.Raise) and node.exc is not None:
            exc = node.exc.func if isinstance(node.exc, ast.Call) else node.exc
            if isinstance(exc, ast.Name):
                names.add(exc.id)
            elif isinstance(exc, ast.Attribute):
                names.add(exc.attr)
        pending.extend(ast.iter_child_nodes(node))
    return names


def documented_raises(doc: str) -> set[str]:
    """The exception names a docstring's Raises section lists (last dotted part)."""
    listed: set[str] = set()
    for entry in NumpyDocString(doc)["Raises"]:
        for word in re.split(r"[\s,]+", f"{entry.name} {entry.type}"):
            word = word.strip("`~:!").rsplit(".", 1)[-1]
            if word and word not in ("or", "and"):
                listed.add(word)
    return listed


def _check(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    excluder = app.config.numpydoc_validation_excluder
    if excluder is not None and excluder.search(name):
        return
    if what in _VALIDATED:
        app.env.mvl_validated = getattr(app.env, "mvl_validated", set()) | {name}  # type: ignore[attr-defined]
    if what not in _ROUTINES:
        return
    doc = inspect.getdoc(obj) or ""
    missing = raised_names(obj) - documented_raises(doc)
    if missing and name not in _warned:  # autosummary's tables process the docstring again
        _warned.add(name)
        logger.warning(
            f"[raises] {name!r} raises {', '.join(sorted(missing))} but its Raises section does not name "
            f"{'it' if len(missing) == 1 else 'them'}"
        )


def _merge(app: Sphinx, env: Any, docnames: Any, other: Any) -> None:
    env.mvl_validated = getattr(env, "mvl_validated", set()) | getattr(other, "mvl_validated", set())


def _report(app: Sphinx, exception: Exception | None) -> None:
    if exception is None:
        count = len(getattr(app.env, "mvl_validated", ()))
        logger.info(f"numpydoc validated {count} docstrings (functions, classes, methods, properties)")


def setup(app: Sphinx) -> dict[str, Any]:
    # Before numpydoc rewrites the docstring's lines (it connects at the default priority).
    app.connect("autodoc-process-docstring", _check, priority=400)
    app.connect("env-merge-info", _merge)
    app.connect("build-finished", _report)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
