#!/usr/bin/env python3
"""Per-round ratio summaries for the benchmark runners.

As a module: ratio_line(label, pairs, limit, higher_is_better=False) -> str, where pairs are
(project, anchor) values of the same round; limit None prints no target. As a command: reads "project anchor" lines on
standard input and prints the line:

    python3 ratios.py LABEL LIMIT [--higher-is-better] < pairs
"""
import statistics
import sys


def summary(values):
    return min(values), statistics.median(values), max(values)


def ratio_line(label, pairs, limit, higher_is_better=False, unit=""):
    ratios = [p / a for p, a in pairs if a > 0]
    if not ratios:
        return f"{label}: no rounds"
    lo, med, hi = summary(ratios)
    proj = statistics.median(p for p, _ in pairs)
    anch = statistics.median(a for _, a in pairs)
    line = (f"{label}: project median {proj:.4g}{unit}, anchor median {anch:.4g}{unit}; per-round ratio "
            f"min/median/max {lo:.3f}/{med:.3f}/{hi:.3f} over {len(ratios)} rounds")
    if limit is None:
        return line
    met = med >= limit if higher_is_better else med <= limit
    sign = ">=" if higher_is_better else "<="
    return line + f" (target median {sign} {limit}x: {'met' if met else 'NOT MET'})"


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: ratios.py LABEL LIMIT [--higher-is-better] < 'project anchor' lines")
    pairs = [tuple(map(float, line.split()[:2])) for line in sys.stdin if line.strip()]
    print(ratio_line(sys.argv[1], pairs, float(sys.argv[2]), "--higher-is-better" in sys.argv[3:]))
