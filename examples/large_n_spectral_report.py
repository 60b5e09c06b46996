"""Tables and figures of the large-N spectral study (see large_n_spectral_study.py)."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np
from matplotlib.figure import Figure

from mvl.analysis import format_with_error
from mvl.spectral.accumulators import PLATEAU_MIN_DECADES, PLATEAU_SPREAD, flat_stretch, relative_spread

ROOT = Path(__file__).resolve().parents[1]
FIGURE = ROOT / "docs" / "spectral_large_n.png"


def load(out_dir: Path) -> list[dict[str, Any]]:
    records = [json.loads(path.read_text()) for path in sorted(out_dir.glob("type*_N*.json"))]
    return sorted(records, key=lambda r: ((r["p"], r["q"]) != (2, 0), -r["g2"], r["N"]))


def plateau_cell(curves: dict[str, Any] | None, largest_square: float) -> str:
    if curves is None:
        return "-"
    plateau = curves["plateau"]
    if plateau is None:
        return "none"
    value = format_with_error(plateau["value"], plateau["error"])
    return (f"{value} on {plateau['t_min'] * largest_square:.3g} .. {plateau['t_max'] * largest_square:.3g} "
            f"({100 * plateau['spread']:.1f} %)")


def flat_run_cell(r: dict[str, Any]) -> str:
    """The longest flat run of the stochastic d_s over the whole grid (the plateau rule
    without the infrared cut: the Ritz-value scale of a short Lanczos run is far below
    1/lambda_low^2, see the docs), as mean, t lambda_max^2 range and spread."""
    t, d_s = np.array(r["t"]), np.array(r["stochastic"]["d_s"])
    found = flat_stretch(t, d_s, PLATEAU_SPREAD, PLATEAU_MIN_DECADES)
    if found is None:
        return "none"
    lo, hi = found
    scaled = t * r["largest_square"]
    return f"{d_s[lo:hi].mean():.3f} on {scaled[lo]:.3g} .. {scaled[hi - 1]:.3g} ({100 * relative_spread(d_s[lo:hi]):.1f} %)"


def study_table(records: list[dict[str, Any]]) -> str:
    lines = [
        "| type | g2 | side | N | <Tr D^2>/N^2 | tau_int | lambda_max^2 | Lanczos steps | d_s plateau, exact | d_s plateau, stochastic | flat run on the whole grid (t lambda_max^2) | largest d_s | d_s at the grid's end |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    for r in records:
        s = r["stochastic"]
        top = int(np.argmax(s["d_s"]))
        lines.append(
            f"| ({r['p']}, {r['q']}) | {r['g2']} | {r['side']} | {r['N']} "
            f"| {format_with_error(r['trace_d2_per_n2'], r['trace_d2_per_n2_error'])} | {r['tau_int']:.2f} "
            f"| {r['largest_square']:.3g} | {r['lanczos_steps_mean']:.0f} | {plateau_cell(r['exact'], r['largest_square'])} "
            f"| {plateau_cell(s, r['largest_square'])} | {flat_run_cell(r)} "
            f"| {format_with_error(s['d_s'][top], s['d_s_error'][top])} at {r['t'][top] * r['largest_square']:.3g} "
            f"| {format_with_error(s['d_s'][-1], s['d_s_error'][-1])} |"
        )
    return "\n".join(lines)


def agreement_and_speed_table(records: list[dict[str, Any]]) -> str:
    """Same configurations by both paths: the largest |stochastic - exact| in units of the
    stochastic error, and the speed-up at equal error, t_exact err_exact^2 / (t_stoch err_stoch^2),
    at the grid's first, middle and last point."""
    lines = [
        "| type | g2 | N | exact s/config | stochastic s/config | max dev. d_s (sigma) | max dev. v_s (sigma) | err d_s stoch/exact (first, middle, last) | speed-up at equal error (first, middle, last) |",
        "| --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    ]
    for r in records:
        if r["exact"] is None:
            continue
        s, e = r["stochastic"], r["exact"]
        per_config = r["measurements"]
        exact_s, stoch_s = r["seconds_exact"] / per_config, r["seconds_stochastic"] / per_config
        deviations = []
        for name in ("d_s", "v_s"):
            diff = np.abs(np.array(s[name]) - np.array(e[name])) / np.array(s[f"{name}_error"])
            deviations.append(float(diff.max()))
        ratio = np.array(s["d_s_error"]) / np.array(e["d_s_error"])
        picks = [0, len(ratio) // 2, len(ratio) - 1]
        speed = [exact_s / (stoch_s * ratio[i] ** 2) for i in picks]
        lines.append(
            f"| ({r['p']}, {r['q']}) | {r['g2']} | {r['N']} | {exact_s:.3f} | {stoch_s:.3f} | {deviations[0]:.1f} "
            f"| {deviations[1]:.1f} | {', '.join(f'{ratio[i]:.2f}' for i in picks)} "
            f"| {', '.join(f'{x:.2f}' for x in speed)} |"
        )
    return "\n".join(lines)


def timing_table(records: list[dict[str, Any]]) -> str:
    lines = [
        "| type | g2 | N | sweeps | wall of the chain | of which stochastic heat kernel | of which exact spectra |",
        "| --- | --- | --- | --- | --- | --- | --- |",
    ]
    for r in records:
        sweeps = r["thermalization"] + r["measurements"] * r["measure_every"]
        exact = "-" if r["seconds_exact"] is None else f"{r['seconds_exact']:.0f} s"
        lines.append(
            f"| ({r['p']}, {r['q']}) | {r['g2']} | {r['N']} | {sweeps} | {r['seconds_wall']:.0f} s "
            f"| {r['seconds_stochastic']:.0f} s | {exact} |"
        )
    return "\n".join(lines)


def figure(records: list[dict[str, Any]], path: Path) -> None:
    types = sorted({(r["p"], r["q"]) for r in records}, key=lambda pq: pq != (2, 0))
    columns = max(len({r["g2"] for r in records if (r["p"], r["q"]) == pq}) for pq in types)
    fig = Figure(figsize=(4.2 * columns, 3.4 * len(types)))
    axes = fig.subplots(len(types), columns, squeeze=False)
    colours = {16: "tab:blue", 32: "tab:orange", 64: "tab:green"}
    for row, pq in enumerate(types):
        couplings = sorted({r["g2"] for r in records if (r["p"], r["q"]) == pq}, reverse=True)
        for column, g2 in enumerate(couplings):
            ax = axes[row][column]
            for r in (r for r in records if (r["p"], r["q"]) == pq and r["g2"] == g2):
                t = np.array(r["t"])
                s = r["stochastic"]
                value, error = np.array(s["d_s"]), np.array(s["d_s_error"])
                colour = colours.get(r["N"], "k")
                ax.plot(t, value, color=colour, label=f"N = {r['N']}, stochastic")
                ax.fill_between(t, value - error, value + error, color=colour, alpha=0.3)
                if r["exact"] is not None:
                    ax.plot(t, r["exact"]["d_s"], color=colour, linestyle=":", label=f"N = {r['N']}, exact")
            ax.set_xscale("log")
            ax.set_yscale("log")  # from the random-matrix plateau near 1 to the linear rise of a gapped spectrum
            ax.axhline(2 if pq == (2, 0) else 4, color="grey", linewidth=0.5)
            ax.axhline(1, color="grey", linewidth=0.5, linestyle="--")
            ax.set_title(f"({pq[0]}, {pq[1]}), g2 = {g2}")
            ax.set_xlabel("t")
            if column == 0:
                ax.set_ylabel("d_s(t)")
            ax.legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def report(out_dir: Path) -> None:
    records = load(out_dir)
    print(study_table(records), end="\n\n")
    print(agreement_and_speed_table(records), end="\n\n")
    print(timing_table(records), end="\n\n")
    for r in records:
        for warning in r["warnings"]:
            print(f"({r['p']}, {r['q']}) g2 = {r['g2']} N = {r['N']}: {warning}")
    figure(records, FIGURE)
    print(f"figure: {FIGURE}")
