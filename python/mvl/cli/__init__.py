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
    """What each command module provides.

    A new command is a module of :mod:`mvl.cli` with these two functions,
    listed in :data:`COMMANDS`; the command line builds its parser from
    :meth:`add_parser` and runs :meth:`command` on what it parsed.

    Parameters
    ----------
    *args, **kwargs
        None: a protocol is not instantiated; the command modules satisfy it.

    See Also
    --------
    mvl.cli.main : The command line that uses them.

    Examples
    --------
    >>> from mvl import cli
    >>> list(cli.COMMANDS)
    ['run', 'scan', 'temper', 'muca', 'table', 'plot', 'spectral']
    """

    def add_parser(self, commands: argparse._SubParsersAction[Parser]) -> None:
        """Add the command's parser, with its options and help, to ``commands``.

        The parser's help is what ``python -m mvl COMMAND --help`` prints and
        what the documentation's command-line page shows.

        Parameters
        ----------
        commands : argparse._SubParsersAction
            The subcommands of ``python -m mvl``.

        See Also
        --------
        mvl.cli.build_parser : The parser of every command.

        Examples
        --------
        >>> import argparse
        >>> from mvl import cli
        >>> parser = argparse.ArgumentParser(prog="mvl")
        >>> commands = parser.add_subparsers(dest="command")
        >>> cli.COMMANDS["run"].add_parser(commands)
        >>> sorted(commands.choices)
        ['run']
        """

    def command(self, args: argparse.Namespace) -> int:
        """Run the command on the parsed arguments; return the exit status.

        Errors the command cannot recover from are raised (ValueError, OSError,
        KeyError) and reported by :func:`mvl.cli.main` on one line.

        Parameters
        ----------
        args : argparse.Namespace
            The parsed command line.

        Returns
        -------
        int
            0 on success, else an exit status of :mod:`mvl.cli.options`.

        See Also
        --------
        mvl.cli.main : Parses and dispatches.

        Examples
        --------
        >>> import contextlib, io, tempfile, pathlib
        >>> from mvl import cli
        >>> with tempfile.TemporaryDirectory() as folder:
        ...     args = cli.build_parser().parse_args(
        ...         ["run", "--type", "1", "0", "-N", "3", "--g2", "-2.0", "--sweeps",
        ...          "100", "--thermalization", "50", "--seed", "1", "--no-progress"])
        ...     with contextlib.redirect_stdout(io.StringIO()):
        ...         status = cli.COMMANDS["run"].command(args)
        >>> status
        0
        """


#: The commands by name, in the order of --help.
COMMANDS: dict[str, Command] = {
    "run": run, "scan": scan, "temper": temper, "muca": muca, "table": table, "plot": plot, "spectral": spectral,
}  # fmt: skip


def build_parser() -> Parser:
    """The parser of ``python -m mvl`` with every command.

    The documentation's command-line page is rendered from it. It reports a
    bad command line on one line, with a pointer to ``--help``, and exits with
    ``EXIT_USAGE`` (2).

    Returns
    -------
    argparse.ArgumentParser
        The parser, with one subcommand per entry of :data:`COMMANDS` and
        ``--version``.

    See Also
    --------
    mvl.cli.main : Parses a command line and runs it.

    Examples
    --------
    >>> from mvl import cli
    >>> args = cli.build_parser().parse_args(
    ...     ["run", "--type", "1", "0", "-N", "4", "--g2", "-2.0", "--sweeps", "100",
    ...      "--thermalization", "50"])
    >>> args.command, args.type, args.sweeps
    ('run', [1, 0], 100)
    """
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
    """Run the command line; returns the exit status.

    What ``python -m mvl`` calls. Warnings are printed as
    ``mvl: warning: ...`` on standard error, and an error the command raises
    (ValueError, OSError, KeyError) as one line ``mvl COMMAND: error: ...``.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name; by default ``sys.argv[1:]``.

    Returns
    -------
    int
        0 on success, ``EXIT_ERROR`` (1) when the command failed,
        ``EXIT_INTERRUPTED`` (130) on Ctrl-C.

    Raises
    ------
    SystemExit
        With ``EXIT_USAGE`` (2) when the command line itself is wrong, and
        with 0 after ``--help`` or ``--version``.

    See Also
    --------
    mvl.cli.build_parser : The parser.

    Examples
    --------
    >>> import contextlib, io, tempfile, pathlib
    >>> from mvl import cli
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     out = pathlib.Path(folder) / "chain.h5"
    ...     argv = ["run", "--type", "1", "0", "-N", "3", "--g2", "-2.0", "--sweeps",
    ...             "100", "--thermalization", "50", "--seed", "1", "--no-progress",
    ...             "-o", str(out)]
    ...     with contextlib.redirect_stdout(io.StringIO()):
    ...         status = cli.main(argv)
    >>> status
    0
    """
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
