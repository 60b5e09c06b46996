"""Command line: ``python -m mvl run | scan | temper | muca | table | plot | spectral``.

One module per command, each with ``add_parser(commands)`` and
``command(args) -> exit status``; :mod:`.options` holds what several
commands share. A new command is a new module here, listed in
``COMMANDS``. The command line sits on top of the package and may import
any of it; nothing in the package imports it."""

from __future__ import annotations

import argparse
import sys
import warnings
from collections.abc import Sequence
from typing import Protocol

from .. import __version__
from . import muca, plot, run, scan, spectral, table, temper
from .options import EXIT_ERROR, EXIT_INTERRUPTED, EXIT_USAGE, Parser

__all__ = ["COMMANDS", "Command", "EXIT_ERROR", "EXIT_INTERRUPTED", "EXIT_USAGE", "build_parser", "main"]



class Command(Protocol):
    """What each command module provides."""

    def add_parser(self, commands: argparse._SubParsersAction[Parser]) -> None:
        """Add the command's parser, with its options and help, to ``commands``."""

    def command(self, args: argparse.Namespace) -> int:
        """Run the command on the parsed arguments; return the exit status."""


#: The commands by name, in the order of --help.
COMMANDS: dict[str, Command] = {
    "run": run, "scan": scan, "temper": temper, "muca": muca, "table": table, "plot": plot, "spectral": spectral,
}  # fmt: skip


def build_parser() -> Parser:
    """The parser of ``python -m mvl`` with every command (the documentation's
    command-line page is rendered from it)."""
    parser = Parser(
        prog="python -m mvl",
        description="Monte Carlo simulation of random Dirac operators of fuzzy spectral triples, "
        "sampled with weight exp(-S), S = g2 Tr D^2 + g4 Tr D^4.",
    )
    parser.add_argument("--version", action="version", version=f"mvl {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for module in COMMANDS.values():
        module.add_parser(commands)
    return parser


def _show_warning(message: Warning | str, category: type[Warning], *args: object, **kwargs: object) -> None:
    print(f"mvl: warning: {message}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    with warnings.catch_warnings():
        warnings.showwarning = _show_warning
        try:
            return COMMANDS[args.command].command(args)
        except KeyboardInterrupt:
            print("mvl: interrupted", file=sys.stderr)
            return EXIT_INTERRUPTED
        except (ValueError, OSError, KeyError) as error:
            message = error.args[0] if isinstance(error, KeyError) and error.args else error
            print(f"mvl {args.command}: error: {message}", file=sys.stderr)
            return EXIT_ERROR
