"""Writes the files of this folder: a run, and checkpoints stopped in its
recursion and in its production, as the multicanonical runs of format 1
(before the condensate was recorded) wrote them. Run at commit 50451b8 with
that commit's package installed; kept to say how the files were made."""

import signal
import warnings

import mvl
from mvl.multicanonical import walk

RUN = dict(p=2, q=0, dim=4, g2_range=(-3.2, -2.4), g4=1.0, sweeps=60, thermalization=10, measure_every=2, seed=3,
           walkers=2, bins=12, iteration_sweeps=30, max_iterations=4, range_sweeps=40, progress=False)


def stopped_at(stage, when, path):
    original, calls = getattr(walk.Walk, stage), []

    def press_ctrl_c_once(self, bar):
        calls.append(1)
        if len(calls) == when:
            signal.raise_signal(signal.SIGINT)
        return original(self, bar)

    setattr(walk.Walk, stage, press_ctrl_c_once)
    try:
        assert mvl.run_multicanonical(**RUN, checkpoint=path).interrupted
    finally:
        setattr(walk.Walk, stage, original)


if __name__ == "__main__":
    warnings.simplefilter("ignore", mvl.TunnellingWarning)
    mvl.save_multicanonical(mvl.run_multicanonical(**RUN), "run.h5")
    stopped_at("_recursion_sweep", 50, "recursion.state")
    stopped_at("_production_sweep", 30, "production.state")
