"""Sphinx configuration of the documentation site (built by scripts/docs.sh)."""

import mvl

project = "MVL"
author = "the MVL developers"
release = mvl.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "sphinx.ext.mathjax",
    "sphinx-mathjax-offline",
    "numpydoc",
    "myst_nb",
    "cli_reference",
    "reexports",
    "api_pages",
    "raises_check",
]
templates_path = ["_templates"]
exclude_patterns = ["_build", "jupyter_execute", "**.ipynb_checkpoints"]
# The local extensions (docs/_ext).
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))


def public_constants() -> list[str]:
    """Patterns of the public names that are neither classes nor routines."""
    import importlib
    import inspect
    import re

    from api_pages import public_names

    return [rf"^{re.escape(module)}\.{re.escape(name)}$" for module, names in public_names().items()
            for name in names
            if not (inspect.isclass(obj := getattr(importlib.import_module(module), name)) or inspect.isroutine(obj))]

# Markdown pages and MyST notebooks (the tutorials) are executed at every build.
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb"}
myst_enable_extensions = ["dollarmath", "amsmath", "colon_fence", "deflist"]
myst_heading_anchors = 3
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 600
nb_execution_show_tb = True
nb_execution_in_temp = True  # files the tutorials write stay out of docs/
nb_merge_streams = True

# The API reference: one page per public name, generated from the docstrings.
autosummary_generate = True
autosummary_imported_members = True
# Class pages list their public methods and properties (the class template
# asks for :members:; a default for "members" here would override it), in
# the order of the source: the properties first, then the methods.
autodoc_member_order = "bysource"
autodoc_typehints = "none"  # numpydoc's parameter lists say the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# Every docstring the reference shows is checked by numpydoc as the site is
# built; with -W a failed check fails the build. The checks enabled:
#   GL02 GL03 GL05 GL06 GL07 GL08 GL09 GL10: layout, known sections in their
#     order, a docstring at all;
#   SS01 SS02 SS03 SS04 SS06: a one-line summary, a sentence;
#   PR01 PR02 PR04 PR05 PR06 PR07 PR08 PR09 PR10: every parameter of the
#     signature documented under its own name (no unknown ones), with a type
#     and a description that is a sentence;
#   RT01 RT02 RT03 RT04 RT05 YD01: Returns (Yields) for a function that
#     returns (yields) something, typed and described;
#   SA02 SA03 SA04: See Also entries described in sentences.
# Not enabled: GL01 (the summary starts on the line of the opening quotes in
# this package), SS05 (a heuristic on the first word that takes a plural
# noun, "Proposals ...", for a verb in the third person), PR03 (the long
# signatures document their parameters by topic: the model, the run's length,
# the sampler, the parallel layout, files and resume, recording; not in the
# order of the signature), ES01, SA01 and EX01 (a property or a warning class
# needs no extended summary, cross-references or example of its own).
# A function that raises an exception itself must name it under Raises
# (docs/_ext/raises_check.py; numpydoc has no such check); the examples run
# as doctests in scripts/docs.sh.
numpydoc_validation_checks = {
    "GL02", "GL03", "GL05", "GL06", "GL07", "GL08", "GL09", "GL10",
    "SS01", "SS02", "SS03", "SS04", "SS06",
    "PR01", "PR02", "PR04", "PR05", "PR06", "PR07", "PR08", "PR09", "PR10",
    "RT01", "RT02", "RT03", "RT04", "RT05", "YD01",
    "SA02", "SA03", "SA04",
}
# Not validated: the fixed extension module, which keeps its own docstrings
# (docs/api/_mvl.md adds the text around them), and the public constants,
# which are described by their #: comments (numpydoc would read the docstring
# of their type; tests/python/mvl/test_mvl_docstrings.py checks the comments).
numpydoc_validation_exclude = {r"^_mvl\.", *public_constants()}

# Cross-references are checked (-n). Types of third-party packages are named
# in signatures and docstrings but are not linked: the build must not need
# the network for their inventories.
nitpicky = True
nitpick_ignore_regex = [
    ("py:.*", r"(numpy|np|npt|h5py|matplotlib|concurrent|argparse|collections|pathlib|os|typing|dask|mpi4py)\..*"),
    ("py:class", r"Numpy\.ndarray"),  # so spelled in a signature of the fixed _mvl docstrings
]

html_theme = "pydata_sphinx_theme"
html_title = f"MVL {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "header_links_before_dropdown": 8,  # every part of the site in the top bar
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_show_sourcelink = False
html_static_path = ["_static"]
html_css_files = ["custom.css"]
html_context = {"default_mode": "light"}
