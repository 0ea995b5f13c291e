#!/usr/bin/env python3
"""vup's command-line benchmarks: checks vup's output, then times it against
its baselines.

usage: timing.py VUP GEN_HISTORY WORKDIR [--before OLD_VUP] [--rounds N]

For each history size the file is generated, vup's output is checked against
an independent reading of the file (the listed IDs against a sort of all
entries by time; the search's hits against a count of the values holding the
needle), and only then are the commands of each group timed: one run of each
command per round, in an order that rotates from round to round, so that a
slow spell of the machine hits every command alike. Reported are the median
wall time of each command and its ratio to the baseline. A command that exits
with an error, or writes other output than it did when it was checked, ends
the benchmark with status 1; a target that is not met is reported as such.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

failures = []


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def run_once(argv, env, out_path, prepare=None, ok=(0,)):
    """Runs argv once with stdout into out_path; returns its wall and CPU (user + system) seconds."""
    if prepare:
        prepare()
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        # Without closing descriptors Python starts the child with
        # posix_spawn, which neither copies this process's memory into the
        # child's peak nor costs time in proportion to it.
        proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.PIPE, close_fds=False)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read()
        proc.stderr.close()
    if proc.returncode not in ok:
        fail(f"{' '.join(argv)} exited with status {proc.returncode}: {err.decode(errors='replace').strip()}")
    return elapsed, usage.ru_utime + usage.ru_stime


class Cmd:
    def __init__(self, name, argv, env=None, prepare=None, expect=None, ok=(0,)):
        self.name, self.argv, self.env, self.prepare = name, argv, env or os.environ.copy(), prepare
        self.ok = ok  # exit statuses that are no failure (grep and rg give 1 for no match)
        self.expect = expect  # bytes every run must print, or None
        self.times, self.cpu = [], []


def time_group(title, cmds, rounds, work):
    out = os.path.join(work, "out")
    for c in cmds:  # warm-up: page cache, dynamic loader
        for _ in range(2):
            run_once(c.argv, c.env, out, c.prepare, c.ok)
    for r in range(rounds):
        order = cmds[r % len(cmds):] + cmds[:r % len(cmds)]
        for c in order:
            t, cpu = run_once(c.argv, c.env, out, c.prepare, c.ok)
            if c.expect is not None:
                with open(out, "rb") as f:
                    got = f.read()
                if got != c.expect:
                    fail(f"{c.name}: output changed between runs")
            c.times.append(t)
            c.cpu.append(cpu)
    base = statistics.median(cmds[-1].times)
    cpu_base = statistics.median(cmds[-1].cpu)
    print(f"  {title} (wall time; CPU time, user and system, beside it)")
    for c in cmds:
        m, cpu = statistics.median(c.times), statistics.median(c.cpu)
        print(f"    {c.name:<34} median {m * 1000:8.2f} ms  ({rounds} runs, "
              f"min {min(c.times) * 1000:7.2f}, max {max(c.times) * 1000:7.2f})  {m / base:5.2f}x {cmds[-1].name}"
              f"  | CPU {cpu * 1000:7.2f} ms {cpu / cpu_base if cpu_base else float('inf'):5.2f}x")
    return {c.name: statistics.median(c.times) for c in cmds}


def target(label, value, limit):
    ok = value <= limit
    print(f"  target {label}: {value:.2f} (at most {limit}) {'met' if ok else 'NOT MET'}")
    if not ok:
        failures.append(label)


# --- an independent reading of the history file --------------------------

def instant(text):
    if text is None:
        return (-62135596800, 0)
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.(\d+))?([Zz]|[+-]\d\d:\d\d)", text)
    if not m:
        raise ValueError(text)
    y, mo, d, h, mi, s, frac, zone = m.groups()
    off = 0
    if zone not in ("Z", "z"):
        off = (int(zone[1:3]) * 60 + int(zone[4:6])) * 60 * (1 if zone[0] == "+" else -1)
    base = datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), tzinfo=datetime.timezone.utc)
    unix = int(base.timestamp()) - off
    nsec = int((frac or "0").ljust(9, "0")[:9])
    return (unix, nsec)


def read_history(path):
    """ID -> (instant, value) for the generated file (the last line of an ID wins)."""
    entries = {}
    with open(path, "rb") as f:
        for line in f:
            obj = json.loads(line)
            entries[obj["id"]] = (instant(obj["datetime"]), obj["value"])
    return entries


def listed_ids(output):
    return re.findall(rb"^ *\d+\. \[([0-9a-f]{4})\]", output, re.M)


def capture(argv, env):
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        fail(f"{' '.join(argv)} exited with status {p.returncode}: {p.stderr.decode(errors='replace').strip()}")
    return p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vup")
    ap.add_argument("gen")
    ap.add_argument("work")
    ap.add_argument("--before", help="an older vup binary to time beside this one")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--sizes", default="1000,10000,60000")
    a = ap.parse_args()
    os.environ["LC_ALL"] = "C.UTF-8"
    vups = [("vup", a.vup)] + ([("vup before", a.before)] if a.before else [])

    for n in [int(x) for x in a.sizes.split(",")]:
        home = os.path.join(a.work, f"home{n}")
        os.makedirs(home, exist_ok=True)
        path = os.path.join(home, ".vup.db")
        orig = os.path.join(a.work, f"orig{n}")
        subprocess.run([a.gen, str(n), orig], check=True)
        shutil.copyfile(orig, path)
        size = os.path.getsize(path)
        env = dict(os.environ, HOME=home)
        for _, v in vups:
            capture([v, "--version"], env)  # the first run writes the configuration
        print(f"\n{n} entries, {size} bytes")

        # Checks first: the listing against a sort of every entry by instant.
        entries = read_history(path)
        newest = sorted(entries, key=lambda i: entries[i][0], reverse=True)[:20]
        times = sorted((entries[i][0] for i in entries), reverse=True)
        if len(times) > 20 and times[19] == times[20]:
            fail("the generated history has equal times at the listing's edge")
        for name, v in vups:
            out = capture([v, "-l"], env)
            got = [i.decode() for i in listed_ids(out)]
            if got != newest:
                fail(f"{name} -l lists {got}, the file's 20 newest are {newest}")

        groups = {}
        cmds = [Cmd(name + " -l", [v, "-l"], env, expect=capture([v, "-l"], env)) for name, v in vups]
        cmds.append(Cmd("wc -l", ["wc", "-l", path]))
        groups["list"] = time_group("vup -l against wc -l", cmds, a.rounds, a.work)
        peaks = []
        for _ in range(3):
            p = subprocess.run(["/usr/bin/time", "-f", "%M", a.vup, "-l"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, check=True)
            peaks.append(int(p.stderr.split()[-1]))
        peak = statistics.median(peaks) * 1024 / size
        print(f"    peak memory of vup -l (GNU time): {statistics.median(peaks)} KiB = {peak:.2f}x the file")

        some_id = newest[len(newest) // 2]
        restore = lambda: shutil.copyfile(orig, path)
        cmds = [Cmd(name + f" -d {some_id}", [v, "-d", some_id], env, prepare=restore) for name, v in vups]
        restore()
        for c in cmds:  # the deletion is checked once: the entry is gone, nothing else
            capture(c.argv, env)
            left = read_history(path)
            if some_id in left or len(left) != len(entries) - 1:
                fail(f"{c.name} left {len(left)} of {len(entries)} entries")
            restore()
        cmds.append(Cmd("dd conv=fsync (a copy with fsync)",
                        ["dd", f"if={orig}", f"of={os.path.join(a.work, 'copy')}", "bs=1M", "conv=fsync", "status=none"]))
        groups["delete"] = time_group(f"vup -d ID against a copy of the file with fsync", cmds, a.rounds, a.work)
        restore()

        if n == 60000:
            target("vup -l / wc -l", groups["list"]["vup -l"] / groups["list"]["wc -l"], 2)
            target("vup -l peak memory / file size", peak, 1.3)
            target("vup -d / dd conv=fsync", groups["delete"][f"vup -d {some_id}"] /
                   groups["delete"]["dd conv=fsync (a copy with fsync)"], 1.5)

    # Search at the largest size.
    print("\nsearch (vup -s NEEDLE -l --limit 1000000 against grep -c -i and rg -c -i)")
    for needle in ["zqxjkv", "ÆØÅÇ", "kubectl", "ÜBER"]:
        low = needle.lower()
        hits = sum(1 for _, v in entries.values() if low in v.lower())
        for name, v in vups:
            out = capture([v, "-s", needle, "-l", "--limit", "1000000"], env)
            got = len(listed_ids(out))
            if got != hits:
                fail(f"{name} -s {needle} finds {got} entries, the file has {hits}")
        print(f"  {needle}: {hits} entries hold it (checked)")
        cmds = [Cmd(f"{name} -s {needle} -l", [v, "-s", needle, "-l", "--limit", "1000000"], env)
                for name, v in vups]
        grep = Cmd(f"grep -c -i {needle}", ["grep", "-c", "-i", needle, path], ok=(0, 1))
        rg = Cmd(f"rg -c -i {needle}", ["rg", "-c", "-i", needle, path], ok=(0, 1))
        r = time_group(f"needle {needle}", cmds + [rg, grep], a.rounds, a.work)
        if needle in ("zqxjkv", "ÆØÅÇ"):
            target(f"vup -s {needle} / grep -c -i", r[cmds[0].name] / r[grep.name], 1.5)
            target(f"vup -s {needle} / rg -c -i", r[cmds[0].name] / r[rg.name], 3)

    if failures:
        print("\ntargets not met: " + "; ".join(failures))


if __name__ == "__main__":
    main()
