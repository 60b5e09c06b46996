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
]
templates_path = ["_templates"]
exclude_patterns = ["_build", "jupyter_execute", "**.ipynb_checkpoints"]
# Local extensions (the command-line reference).
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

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
autodoc_default_options = {"members": False}
autodoc_typehints = "none"  # numpydoc's parameter lists say the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# Cross-references are checked (-n). Types of third-party packages are named
# in signatures and docstrings but are not linked: the build must not need
# the network for their inventories.
nitpicky = True
nitpick_ignore_regex = [
    ("py:.*", r"(numpy|np|npt|h5py|matplotlib|concurrent|argparse|collections|pathlib|os|typing|dask|mpi4py)\..*"),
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
