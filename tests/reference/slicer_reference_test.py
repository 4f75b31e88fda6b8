#!/usr/bin/python3
"""Compares the slicer's transform and envelopes with NumPy and SciPy.

Usage: slicer_reference_test.py DUMPER. Runs the dumper into a temporary folder, then checks:
every transform size 128..262,144 against numpy.fft.fft (relative L2 error at most 1e-12), and
the envelopes against the same 1 ms smoothing of abs(scipy.signal.hilbert(x / 128, N))[:L] and
of the first difference d (N the smallest power of two of at least 2 L), within 1e-9.
"""
import math
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import scipy.signal


def smooth(values, rate):
    s = max(1, math.floor(rate * 0.0005 + 0.5))
    w = max(1, s // 2)
    length = len(values)
    total = np.concatenate(([0.0], np.cumsum(values)))
    n = np.arange(length)
    lo = np.maximum(0, n - w)
    hi = np.minimum(n + w + 1, length)
    return (total[hi] - total[lo]) / (hi - lo)


def check_fft(folder):
    failures = []
    worst = 0.0
    n = 128
    while n <= 262144:
        values = np.fromfile(folder / f"fft_{n}.f64", dtype="<f8")
        x = values[0:n] + 1j * values[n:2 * n]
        ours = values[2 * n:3 * n] + 1j * values[3 * n:4 * n]
        ref = np.fft.fft(x)
        error = np.linalg.norm(ours - ref) / np.linalg.norm(ref)
        worst = max(worst, error)
        if not error <= 1e-12:
            failures.append(f"FFT {n}: relative L2 error {error:.3e}")
        n *= 2
    print(f"FFT 128..262144: worst relative L2 error {worst:.3e}")
    return failures


def check_envelopes(folder, name):
    values = np.fromfile(folder / f"env_{name}.f64", dtype="<f8")
    rate = values[0]
    length = int(values[1])
    x = values[2:2 + length]
    envelope = values[2 + length:2 + 2 * length]
    diff_envelope = values[2 + 2 * length:2 + 3 * length]
    size = 1
    while size < 2 * length:
        size *= 2
    d = (x - np.concatenate(([0.0], x[:-1]))) / 128.0
    ref_a = smooth(np.abs(scipy.signal.hilbert(x / 128.0, size))[:length], rate)
    ref_b = smooth(np.abs(scipy.signal.hilbert(d, size))[:length], rate)
    error_a = np.max(np.abs(envelope - ref_a))
    error_b = np.max(np.abs(diff_envelope - ref_b))
    print(f"envelopes {name} (L {length}, N {size}): max error {error_a:.3e}, {error_b:.3e}")
    failures = []
    if not error_a <= 1e-9:
        failures.append(f"{name}: envelope off by {error_a:.3e}")
    if not error_b <= 1e-9:
        failures.append(f"{name}: diffEnvelope off by {error_b:.3e}")
    return failures


def main():
    dumper = sys.argv[1]
    with tempfile.TemporaryDirectory() as temp:
        folder = pathlib.Path(temp)
        subprocess.run([dumper, str(folder)], check=True)
        failures = check_fft(folder)
        for name in ("train", "train_alone", "random64", "random1000", "random131070"):
            failures += check_envelopes(folder, name)
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
