#!/usr/bin/python3
"""Writes the reference fixtures of the clustering tests; run once by a maintainer, the JSON
files are committed and the tests read them without Python.

Needs Debian's python3-scipy and python3-fastcluster:

    tests/fastcluster/make_reference_fixtures.py

- fixtures/centroid_linkage.json: random point sets with SciPy's centroid linkage and
  fastcluster's vector linkage of the same points;
- ../sonwright/diarizer/core/fixtures/linear_sum_assignment.json: random integer cost
  matrices with the minimum totals of SciPy's linear_sum_assignment;
- ../sonwright/diarizer/offline/fixtures/seeded_rng.json: the first draws of the k-means
  generator, computed with Python's unbounded integers.
"""

import json
import os

import fastcluster
import numpy as np
from scipy.cluster.hierarchy import linkage
from scipy.optimize import linear_sum_assignment

HERE = os.path.dirname(os.path.abspath(__file__))


def centroid_cases():
    rng = np.random.default_rng(20261216)
    cases = []
    for n, dim in [(5, 2), (12, 3), (30, 8), (60, 16), (120, 32)]:
        points = rng.normal(size=(n, dim))
        cases.append({
            "n": n,
            "dim": dim,
            "points": points.tolist(),
            "scipy": linkage(points, method="centroid").tolist(),
            "fastcluster": fastcluster.linkage_vector(points, method="centroid").tolist(),
        })
    return cases


def assignment_cases():
    rng = np.random.default_rng(4711)
    cases = []
    for n in [8, 12, 20, 40, 75]:
        for low, high in [(-1000, 1000), (0, 5)]:
            costs = rng.integers(low, high + 1, size=(n, n))
            rows, cols = linear_sum_assignment(costs)
            cases.append({"n": n, "costs": costs.flatten().tolist(), "total": int(costs[rows, cols].sum())})
    return cases


MASK = (1 << 64) - 1


def rng_cases():
    def draws(seed, count):
        state, out = seed, []
        for _ in range(count):
            state = (state * 6364136223846793005 + 1442695040888963407) & MASK
            out.append(state)
        return out

    def below(seed, bounds):
        state, out = seed, []

        def step():
            nonlocal state
            state = (state * 6364136223846793005 + 1442695040888963407) & MASK
            return state

        for bound in bounds:
            product = step() * bound
            if product & MASK < bound:
                threshold = ((1 << 64) - bound) % bound
                while product & MASK < threshold:
                    product = step() * bound
            out.append(product >> 64)
        return out

    bounds = [10, 7, 3, 1, 1000, (1 << 63) + 5, 2, 99991]
    return {
        "draws": [{"seed": seed, "values": [str(v) for v in draws(seed, 8)]} for seed in (0, 1, 42)],
        "below": [{"seed": seed, "bounds": [str(b) for b in bounds], "values": [str(v) for v in below(seed, bounds)]}
                  for seed in (0, 7)],
    }


def write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        json.dump(value, out, separators=(",", ":"))
        out.write("\n")


write(os.path.join(HERE, "fixtures", "centroid_linkage.json"), centroid_cases())
write(os.path.join(HERE, "..", "sonwright", "diarizer", "core", "fixtures", "linear_sum_assignment.json"),
      assignment_cases())
write(os.path.join(HERE, "..", "sonwright", "diarizer", "offline", "fixtures", "seeded_rng.json"), rng_cases())
