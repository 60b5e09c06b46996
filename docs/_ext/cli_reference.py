"""The ``mvl-cli`` directive: the help of ``python -m mvl`` and of each of its
commands, rendered from the parser itself (:func:`mvl.cli.build_parser`), so
that the page cannot drift from the code."""

from __future__ import annotations

import argparse
import os
from typing import Any

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

from mvl.cli import build_parser

WIDTH = "78"  # columns of the help text (argparse reads $COLUMNS): fits the article


def _help(parser: argparse.ArgumentParser) -> str:
    saved = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = WIDTH
    try:
        return parser.format_help()
    finally:
        if saved is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = saved


def _commands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


class CliReference(SphinxDirective):
    """One section per command, each with the command's --help."""

    has_content = False

    def _section(self, title: str, text: str, name: str) -> nodes.section:
        section = nodes.section(ids=[f"command-{name}"], names=[f"command-{name}"])
        section += nodes.title(text=title)
        section += nodes.literal_block(text, text, language="none")
        self.state.document.note_implicit_target(section)
        return section

    def run(self) -> list[Any]:
        parser = build_parser()
        sections = [self._section("python -m mvl", _help(parser), "mvl")]
        for name, sub in _commands(parser).items():
            sections.append(self._section(f"python -m mvl {name}", _help(sub), name))
        return sections


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("mvl-cli", CliReference)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
