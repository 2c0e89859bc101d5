#!/usr/bin/env python3
"""Prints each benchmark's time as a ratio to its baseline measured in the same run.

A benchmark named "GROUP/baseline/ARGS" is the baseline of every "GROUP/NAME/ARGS" with the same
GROUP and ARGS. Benchmarks that report a counter "ratio_goal" get it printed beside the ratio."""
import json
import sys

with open(sys.argv[1]) as f:
    runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]

def split(name):
    parts = name.split("/")
    return (parts[0], parts[1], "/".join(parts[2:])) if len(parts) >= 2 else (name, "", "")

baselines = {}
for b in runs:
    group, kind, args = split(b["name"])
    if kind == "baseline":
        baselines[(group, args)] = b["cpu_time"]

for b in runs:
    group, kind, args = split(b["name"])
    if kind == "baseline":
        continue
    base = baselines.get((group, args))
    extra = "".join(f" {k}={v:g}" for k, v in b.items()
                    if k not in ("name", "family_index", "per_family_instance_index", "run_name", "run_type",
                                 "repetitions", "repetition_index", "threads", "iterations", "real_time",
                                 "cpu_time", "time_unit", "items_per_second", "bytes_per_second", "label")
                    and isinstance(v, (int, float)))
    if base:
        print(f"{b['name']}: {b['cpu_time']:.1f} {b['time_unit']}, ratio {b['cpu_time'] / base:.2f} to baseline{extra}")
    else:
        print(f"{b['name']}: {b['cpu_time']:.1f} {b['time_unit']}{extra}")
