#!/usr/bin/env python3
"""Times two commands side by side and prints the medians and their ratio.

    timing.py [--rounds N] [--env NAME=VALUE ...] NAME_A "COMMAND A" NAME_B "COMMAND B"

Each command is split like a shell would split it but run without a shell,
with standard input and output on /dev/null (standard error is kept for
diagnostics). The rounds alternate the order (A B, B A, A B, ...), so a
machine that slows down or speeds up during the run affects both alike.
A command that exits with a non-zero status stops the comparison.

Prints one JSON object on standard output: names, medians in seconds, the
ratio median(A) / median(B), and every sample; with --summary one line of
text instead.
"""
import argparse
import json
import os
import shlex
import statistics
import shutil
import sys
import time


# posix_spawn and waitpid: the least the measuring side can add to a short run.
NULL_STREAMS = [
    (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
]


def run_once(argv, env):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=NULL_STREAMS)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"timing.py: {shlex.join(argv)} exited with status {code}")
    return elapsed


def program(argv):
    path = shutil.which(argv[0])
    if path is None:
        sys.exit(f"timing.py: {argv[0]}: not found")
    return [os.path.abspath(path)] + argv[1:]


def compare(rounds, a, b, env, warmup=1):
    (name_a, argv_a), (name_b, argv_b) = a, b
    for _ in range(warmup):
        run_once(argv_a, env)
        run_once(argv_b, env)
    samples_a, samples_b = [], []
    for i in range(rounds):
        if i % 2 == 0:
            samples_a.append(run_once(argv_a, env))
            samples_b.append(run_once(argv_b, env))
        else:
            samples_b.append(run_once(argv_b, env))
            samples_a.append(run_once(argv_a, env))
    median_a = statistics.median(samples_a)
    median_b = statistics.median(samples_b)
    return {
        "a": name_a,
        "b": name_b,
        "rounds": rounds,
        "median_a": median_a,
        "median_b": median_b,
        "ratio": median_a / median_b,
        "samples_a": samples_a,
        "samples_b": samples_b,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--summary", action="store_true", help="print one line of text")
    parser.add_argument("name_a")
    parser.add_argument("command_a")
    parser.add_argument("name_b")
    parser.add_argument("command_b")
    args = parser.parse_args()
    env = dict(os.environ)
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    result = compare(args.rounds, (args.name_a, program(shlex.split(args.command_a))),
                     (args.name_b, program(shlex.split(args.command_b))), env)
    if args.summary:
        print(f"{result['a']}: {result['median_a'] * 1000:.1f} ms   "
              f"{result['b']}: {result['median_b'] * 1000:.1f} ms   "
              f"ratio {result['ratio']:.3f}   ({result['rounds']} rounds, medians)")
    else:
        json.dump(result, sys.stdout)
        sys.stdout.write("\n")


if __name__ == "__main__":
    main()
