"""A run that a test kills: ``python kill_child.py JOB.json``.

The job names what to run ("chain", "scan" or "temper"), its arguments and
where it keeps its output and checkpoint; the run resumes when its
checkpoint exists. ``kill_in_write`` (optional) is the number of the
checkpoint write inside which the process sends itself SIGKILL: after the
temporary file is written and before it is renamed into place.
"""

import json
import os
import signal
import sys
from pathlib import Path

import mvl
import mvl.io.state
import mvl.tempering


def kill_inside_the_write(number):
    rename = mvl.io.state.os.replace
    calls = {"count": 0}

    def replace(source, target):
        calls["count"] += 1
        if calls["count"] == number:
            os.kill(os.getpid(), signal.SIGKILL)
        rename(source, target)

    mvl.io.state.os.replace = replace


def main(job_path):
    job = json.loads(Path(job_path).read_text())
    if job.get("kill_in_write"):
        kill_inside_the_write(job["kill_in_write"])
    checkpoint = Path(job["checkpoint"])
    resume = (checkpoint / "scan.state").exists() if job["kind"] == "scan" else checkpoint.exists()
    options = dict(job["options"], checkpoint=checkpoint, checkpoint_every=job["checkpoint_every"], resume=resume)
    if job["kind"] == "chain":
        mvl.run_chain(*job["args"], output=job["output"], progress=False, **options)
    elif job["kind"] == "scan":
        outcome = mvl.scan(job["points"], executor=mvl.default_executor(2), progress=False, **options)
        mvl.save_scan(outcome, job["output"])
    else:
        result = mvl.tempering.run_tempering(*job["args"], progress=False, **options)
        mvl.tempering.save_tempering(result, job["output"])


if __name__ == "__main__":
    main(sys.argv[1])
