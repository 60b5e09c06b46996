"""Pairs each fast benchmark with its reference from one Google Benchmark JSON
file and prints the measured figures and their ratio (CPU time)."""
import json
import re
import sys

PAIRS = [
    ("BM_IncrementalSampler", "BM_ReferencePricing", "proposals/s"),
    ("BM_MulticanonicalSampler", "BM_IncrementalSampler", "proposals/s"),
    ("BM_Spectrum", "BM_SpectrumReference", "ms per spectrum"),
    ("BM_MatrixFreeProduct", "BM_DenseDiracProduct", "ms per product with 16 vectors"),
    ("BM_GslRngUniform", "BM_GslRanlxd1Uniform", "ns per draw"),
]


def per_case(benchmarks, name, counter="proposals"):
    """case arguments ("-" for none) -> (cpu seconds per iteration, `counter`
    per iteration; draws for the generators)."""
    found = {}
    for bench in benchmarks:
        match = re.fullmatch(rf"{name}(?:/(p:\d+/q:\d+/N:\d+))?(/.*)?", bench["name"])
        if match and bench.get("run_type", "iteration") == "iteration":
            seconds = bench["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[bench["time_unit"]]
            found[match.group(1) or "-"] = (seconds, bench.get(counter, bench.get("draws", 1.0)))
    return found


def main(path):
    with open(path) as handle:
        benchmarks = json.load(handle)["benchmarks"]
    for fast_name, reference_name, unit in PAIRS:
        fast, reference = per_case(benchmarks, fast_name), per_case(benchmarks, reference_name)
        cases = [case for case in fast if case in reference]
        if not cases:
            continue
        print(f"\n{fast_name} vs {reference_name} ({unit}, CPU time)")
        print(f"{'case':<18}{'fast':>14}{'reference':>14}{'ratio':>10}")
        for case in cases:
            (fast_s, fast_n), (ref_s, ref_n) = fast[case], reference[case]
            if unit == "proposals/s":
                fast_value, ref_value = fast_n / fast_s, ref_n / ref_s
                ratio = fast_value / ref_value
            elif unit == "ns per draw":
                fast_value, ref_value = fast_s / fast_n * 1e9, ref_s / ref_n * 1e9
                ratio = ref_value / fast_value
            else:
                fast_value, ref_value = fast_s * 1e3, ref_s * 1e3
                ratio = ref_value / fast_value
            print(f"{case:<18}{fast_value:>14.4g}{ref_value:>14.4g}{ratio:>9.1f}x")
    others = [b for b in benchmarks if b["name"].startswith("BM_TraceD4")]
    for bench in others:
        print(f"\n{bench['name']}: {bench['cpu_time']:.3g} {bench['time_unit']} per trace_d4")

    print_hmc_profile(benchmarks)


def print_hmc_profile(benchmarks):
    """Milliseconds per gradient and per trajectory, and the part of a
    trajectory spent in gradient evaluations."""
    gradient = per_case(benchmarks, "BM_ActionGradient")
    trajectories = per_case(benchmarks, "BM_HmcTrajectories", "trajectories")
    gradients = per_case(benchmarks, "BM_HmcTrajectories", "gradients")
    cases = [case for case in trajectories if case in gradient]
    if not cases:
        return
    print("\nHybrid Monte Carlo (CPU time)")
    print(f"{'case':<18}{'ms/gradient':>14}{'ms/trajectory':>15}{'gradients':>11}{'rest':>8}")
    for case in cases:
        gradient_ms = gradient[case][0] * 1e3
        call_s, per_call = trajectories[case]
        trajectory_ms = call_s * 1e3 / per_call
        share = gradient_ms * gradients[case][1] / (call_s * 1e3)
        print(f"{case:<18}{gradient_ms:>14.4g}{trajectory_ms:>15.4g}{share:>10.0%}{1 - share:>8.0%}")


if __name__ == "__main__":
    main(sys.argv[1])
