"""Where multicanonical walkers of type (1, 3) wait: the joint distribution of
Tr D^2 and the condensate m = |c| in the production of runs of
bench/muca_target.py (one HDF5 file per size), read from a folder:

    .venv/bin/python examples/condensate_diagnosis.py build/muca --figure docs/condensate_diagnosis.png

Under the frozen W the walkers' visits are flat in Tr D^2 across the
interval; a second coordinate that they cross slowly shows as a barrier in
the conditional distribution P(m | Tr D^2) of the visits: two ridges of m at
the same Tr D^2, with a trough between them. For each size, printed:

- the walkers' round trips in Tr D^2 and the measurements;
- for the bins of Tr D^2 across the interval, the fraction of visits with
  m in the lower and the upper half of its range and the depth of the
  trough of P(m | Tr D^2) against its lower peak (1: no trough);
- the correlation of m and Tr D^2 over the visits, and the integrated
  autocorrelation times of both along the walk;
- the joint distribution at the equal-height point, reweighted (figure).
"""

from __future__ import annotations

import argparse
import warnings
from pathlib import Path

import numpy as np

from mvl.analysis import gamma_method
from mvl.multicanonical import TunnellingWarning, load_multicanonical

T2_BINS, M_BINS = 24, 40


def trough(profile: np.ndarray) -> float:
    """The lowest point between the two highest local maxima of a profile over
    the lower of them; 1 for a profile with one maximum. Maxima below a tenth
    of the largest do not count: a few stray visits far out in m would
    otherwise read as a trough of depth 0."""
    smooth = np.convolve(profile, np.ones(3) / 3, mode="same")
    peaks = [i for i in range(1, len(smooth) - 1) if smooth[i] >= smooth[i - 1] and smooth[i] > smooth[i + 1]
             and smooth[i] >= 0.1 * smooth.max()]  # fmt: skip
    if len(peaks) < 2:
        return 1.0
    a, b = sorted(sorted(peaks, key=lambda i: smooth[i])[-2:])
    return float(smooth[a : b + 1].min() / min(smooth[a], smooth[b]))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--figure", type=Path)
    args = parser.parse_args()
    runs = []
    for path in sorted(args.folder.glob("*.h5")):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", TunnellingWarning)
            result = load_multicanonical(path)
        if result.has_condensate:
            runs.append((result.parameters.dim, path, result))
    panels = []
    for dim, path, result in sorted(runs, key=lambda r: r[0]):
        n2 = dim**2
        t2, m = result.trace_d2 / n2, result.condensate
        print(f"\n== {path.name}: type {result.parameters.p, result.parameters.q}, N = {dim}, "
              f"{result.trace_d2.shape[0]} walkers x {result.measurements} measurements, "
              f"round trips {result.round_trips()}")  # fmt: skip
        t_edges = np.linspace(t2.min(), t2.max(), T2_BINS + 1)
        m_edges = np.linspace(0.0, m.max(), M_BINS + 1)
        visits, _, _ = np.histogram2d(t2.ravel(), m.ravel(), bins=(t_edges, m_edges))
        split = 0.5 * m.max()
        print(" Tr D^2/N^2   visits   m < m_max/2   trough of P(m | Tr D^2)")
        for i in range(T2_BINS):
            row = visits[i]
            if row.sum() < 50:
                continue
            low = row[m_edges[1:] <= split].sum() / row.sum()
            print(f"  {0.5 * (t_edges[i] + t_edges[i + 1]):9.3f} {int(row.sum()):8d} {low:13.2f} {trough(row):12.2f}")
        corr = np.corrcoef(t2.ravel(), m.ravel())[0, 1]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tau_t2 = np.mean([gamma_method(row).tau_int for row in result.trace_d2])
            tau_m = np.mean([gamma_method(row).tau_int for row in m])
        print(f" corr(m, Tr D^2) over the visits {corr:.3f}; tau_int along the walk (measurements): "
              f"Tr D^2 {tau_t2:.1f}, m {tau_m:.1f}")  # fmt: skip
        found = result.coexistence()
        g2 = found.g2.mean if found is not None else float(np.mean(result.parameters.g2_range))
        log_w = result.samples().log_factors(g2)
        weights = np.exp(log_w - log_w.max())
        joint, _, _ = np.histogram2d(t2.ravel(), m.ravel(), bins=(t_edges, m_edges), weights=weights.ravel())
        panels.append((dim, t_edges, m_edges, visits, joint, g2))
    if args.figure is not None and panels:
        figure(panels, args.figure)


def figure(panels: list, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, len(panels), figsize=(4.2 * len(panels), 7), constrained_layout=True, squeeze=False)
    for column, (dim, t_edges, m_edges, visits, joint, g2) in enumerate(panels):
        conditional = visits / np.maximum(visits.sum(axis=1, keepdims=True), 1)
        top, bottom = axes[0, column], axes[1, column]
        top.pcolormesh(t_edges, m_edges, conditional.T, shading="flat", cmap="viridis")
        top.set(title=f"N = {dim}: visits, P(m | Tr D$^2$)", xlabel="Tr D$^2$ / N$^2$", ylabel="m = |c|")
        with np.errstate(divide="ignore"):
            log_joint = np.log(joint / joint.max())
        mesh = bottom.pcolormesh(t_edges, m_edges, np.maximum(log_joint, -12).T, shading="flat", cmap="magma")
        bottom.set(title=f"ln P(Tr D$^2$, m) at g2 = {g2:.4f}", xlabel="Tr D$^2$ / N$^2$", ylabel="m = |c|")
        fig.colorbar(mesh, ax=bottom)
    fig.suptitle("type (1, 3): where the multicanonical walkers wait")
    fig.savefig(path, dpi=110)
    print(f"figure: {path}")


if __name__ == "__main__":
    main()
