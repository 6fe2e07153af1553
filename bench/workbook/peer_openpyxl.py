#!/usr/bin/env python3
"""The openpyxl peer of bench_workbook: loads each workbook read-only and
reads every cell value, as a reader of these files written in Python would.
Prints one Google-Benchmark-like JSON document on standard output, with the
median of the repetitions per file.

    peer_openpyxl.py REPETITIONS FILE...
"""
import json
import os
import statistics
import sys
import time

import openpyxl


def read_all(path):
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    cells = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            cells += sum(1 for v in row if v is not None)
    wb.close()
    return cells


def main():
    reps = int(sys.argv[1])
    out = []
    for path in sys.argv[2:]:
        times = []
        cells = 0
        for _ in range(reps):
            t0 = time.perf_counter()
            cells = read_all(path)
            times.append((time.perf_counter() - t0) * 1e3)
        out.append({"file": os.path.basename(path), "median_ms": statistics.median(times), "cells": cells,
                    "repetitions": reps})
    json.dump({"openpyxl": openpyxl.__version__, "files": out}, sys.stdout, indent=1)


if __name__ == "__main__":
    main()
