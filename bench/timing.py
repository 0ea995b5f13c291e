#!/usr/bin/env python3
"""vup's command-line benchmarks: checks vup's output, then times it against
its baselines.

usage: timing.py VUP GEN_HISTORY WORKDIR [--before OLD_VUP] [--rounds N]
                 [--sizes 60000,200M] [--daemon-sizes 1000,60000]

For each history size (a count of entries, or NM for a file of N megabytes)
the file is generated, vup's output is checked against an independent
reading of the file (the listed IDs against a sort of all entries by time; a
printed or copied value against the file's; a deletion against a re-read; the
search's hits against a count of the values holding the needle and its
listing against the newest of them), and only then are the commands of each
group timed: one run of each command per round, in an order that rotates
from round to round, so that a slow spell of the machine hits every command
alike. Reported are the median wall time of each command and its ratio to
the baseline, and each target with the ratio it asks for.

Beside the commands: the peak memory of each command (GNU time), the copy to
the X11 clipboard and its serving process (on an Xvfb of its own), the list's
first frame and its filter typed key by key in tmux (a control-mode client
sees the pane's output as the terminal gets it), and the clipboard daemon's
memory and CPU time per copy (X11, Xvfb).

A command that exits with an error, or writes other output than it did when
it was checked, ends the benchmark with status 1. A target that is not met is
reported as NOT MET and listed at the end; with BENCH_STRICT=1 that also
makes the status 1 (timings on a shared machine vary, the checks do not).
"""

import argparse
import datetime
import glob
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

failures = []  # targets not met
cleanups = []  # run at exit, last first


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)  # the servers and daemons end in main's finally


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
    def __init__(self, name, argv, env=None, prepare=None, expect=None, ok=(0,), check=None):
        self.name, self.argv, self.env, self.prepare = name, argv, env or os.environ.copy(), prepare
        self.ok = ok  # exit statuses that are no failure (grep and rg give 1 for no match)
        self.expect = expect  # bytes every run must print, or None
        self.check = check  # called after every timed run, or None
        self.times, self.cpu = [], []


def time_group(title, cmds, rounds, work, with_cpu=False):
    """Times cmds in alternating rounds; the last one is the baseline. Returns name -> median seconds (and
    name -> median CPU seconds with with_cpu)."""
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
            if c.check:
                c.check()
            c.times.append(t)
            c.cpu.append(cpu)
    base = statistics.median(cmds[-1].times)
    cpu_base = statistics.median(cmds[-1].cpu)
    print(f"  {title} (wall time; CPU time, user and system, beside it)")
    for c in cmds:
        m, cpu = statistics.median(c.times), statistics.median(c.cpu)
        print(f"    {c.name:<40} median {m * 1000:8.2f} ms  ({rounds} runs, "
              f"min {min(c.times) * 1000:7.2f}, max {max(c.times) * 1000:7.2f})  {m / base:5.2f}x {cmds[-1].name}"
              f"  | CPU {cpu * 1000:7.2f} ms {cpu / cpu_base if cpu_base else float('inf'):5.2f}x")
    walls = {c.name: statistics.median(c.times) for c in cmds}
    if with_cpu:
        return walls, {c.name: statistics.median(c.cpu) for c in cmds}
    return walls


def target(label, value, limit, unit="x", before=None):
    ok = value <= limit
    extra = f"; before: {before:.2f}{unit}" if before is not None else ""
    print(f"  target {label}: {value:.2f}{unit} (at most {limit}{unit}) {'met' if ok else 'NOT MET'}{extra}")
    if not ok:
        failures.append(f"{label}: {value:.2f}{unit} (at most {limit}{unit})")


def ratio_target(label, medians, name, base, limit, vups):
    """The target on `name` (for the first vup) over `base`; the older vup's ratio beside it."""
    before = None
    if len(vups) > 1:
        before = medians[name.replace("vup", "vup before", 1)] / medians[base]
    target(label, medians[name] / medians[base], limit, before=before)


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


def capture(argv, env, ok=(0,)):
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode not in ok:
        fail(f"{' '.join(argv)} exited with status {p.returncode}: {p.stderr.decode(errors='replace').strip()}")
    return p.stdout


def peak_kib(argv, env, prepare=None):
    """The median peak resident memory (GNU time's maximum RSS) of three runs, in KiB."""
    peaks = []
    for _ in range(3):
        if prepare:
            prepare()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            fail(f"{' '.join(argv)} exited with status {p.returncode}: {p.stderr.decode(errors='replace')}")
        peaks.append(int(p.stderr.split()[-1]))
    return statistics.median(peaks)


# --- processes -----------------------------------------------------------

def proc_status(pid, key):
    """A /proc/PID/status field in KiB, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def cpu_ns(pid):
    """Run time of every thread of PID (schedstat, nanoseconds)."""
    total = 0
    for p in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(p) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def processes_of(exe, home):
    """PIDs running `exe` with HOME=home: the processes this benchmark started from it."""
    real = os.path.realpath(exe)
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{d}/exe") != real:
                continue
            with open(f"/proc/{d}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if f"HOME={home}".encode() in env:
            pids.append(int(d))
    return pids


def end_process(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


class Xvfb:
    """An X server of the benchmark's own, on a free display."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0",
                                      "640x480x24"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        got = b""
        deadline = time.monotonic() + 10
        while not got.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], 0.5)
            if ready:
                chunk = os.read(r, 64)
                if not chunk:
                    break
                got += chunk
        os.close(r)
        if not got.strip():
            self.stop()
            fail("Xvfb did not come up")
        self.display = ":" + got.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


# --- tmux, seen through a control-mode client ----------------------------

ESCAPES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


def plain(b):
    return ESCAPES.sub(b"", b)


class Tmux:
    """A tmux server, and a control-mode client that gets each pane's output
    as tmux reads it (%output), so that the time until a text shows is
    measured without polling the screen. Each program runs in a window of
    its own (respawning a pane whose program just ended can bring tmux 3.3
    down); window 0 only keeps the session."""

    def __init__(self, work, width=100, height=30):
        self.sock = os.path.join(work, "tmux.sock")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "LC_ALL": "C.UTF-8",
                    "TERM": "xterm-256color"}
        base = ["tmux", "-S", self.sock, "-f", "/dev/null"]
        subprocess.run(base + ["new-session", "-d", "-s", "bench", "-x", str(width), "-y", str(height), "cat"],
                       env=self.env, check=True)
        self.proc = subprocess.Popen(base + ["-C", "attach-session", "-t", "bench"], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.fd = self.proc.stdout.fileno()
        self.pending = b""
        self.pane = None  # the pane of the program started last
        self.output = bytearray()  # its output since mark()
        # The attach itself answers first, with an empty block.
        deadline = time.monotonic() + 10
        while True:
            line = self._lines(deadline)
            if line is None:
                fail("the tmux control client did not attach")
            if line.startswith(b"%end"):
                break

    def _lines(self, deadline):
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    fail("the tmux control client ended")
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def _take(self, line):
        if line.startswith(b"%output "):
            _, pane, data = line.split(b" ", 2)
            if pane.decode() == self.pane:
                self.output += re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), data)

    def command(self, text, timeout=10):
        """Runs one tmux command; returns the lines it printed."""
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        block = None
        while True:
            line = self._lines(deadline)
            if line is None:
                fail(f"tmux did not answer {text!r}")
            if block is None:
                if line.startswith(b"%begin"):
                    block = []
                else:
                    self._take(line)
            elif line.startswith(b"%end") or line.startswith(b"%error"):
                if line.startswith(b"%error"):
                    fail(f"tmux {text!r}: {b' '.join(block).decode(errors='replace')}")
                return block
            else:
                block.append(line)

    def mark(self):
        self.output = bytearray()

    def wait(self, pred, timeout=30, what="output"):
        """Reads pane output until pred(output) holds; returns the time it did."""
        deadline = time.monotonic() + timeout
        while not pred(self.output):
            line = self._lines(deadline)
            if line is None:
                fail(f"tmux: no {what} within {timeout} s; the pane showed {plain(bytes(self.output))[-300:]!r}")
            self._take(line)
        return time.perf_counter()

    def start(self, argv, env):
        """Starts argv in a new window; its output counts from here on."""
        words = " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)
        if "VUP_SCAN_ISA" in os.environ:  # the instruction set vup is told to scan with, in every pane
            env = dict(env, VUP_SCAN_ISA=os.environ["VUP_SCAN_ISA"])
        envs = " ".join(f"-e '{k}={v}'" for k, v in env.items())
        self.proc.stdin.write(f"new-window -d -P -F 'PANE #{{pane_id}}' {envs} -- {words}\n".encode())
        self.proc.stdin.flush()
        # Output may come before the answer that names the pane: it is kept
        # for every pane until the name is known.
        deadline = time.monotonic() + 10
        early, block = [], None
        while True:
            line = self._lines(deadline)
            if line is None:
                fail("tmux did not start a window")
            if block is None and line.startswith(b"%begin"):
                block = []
            elif block is None and line.startswith(b"%output "):
                early.append(line)
            elif block is not None and (line.startswith(b"%end") or line.startswith(b"%error")):
                break
            elif block is not None:
                block.append(line)
        names = [l[5:].decode() for l in block if l.startswith(b"PANE ")]
        if not names:
            fail(f"tmux new-window: {b' '.join(block).decode(errors='replace')}")
        self.pane = names[0]
        self.output = bytearray()
        for line in early:
            self._take(line)

    def keys(self, text):
        self.command(f"send-keys -t {self.pane} -l '" + text.replace("'", "'\\''") + "'")

    def key(self, name):
        self.command(f"send-keys -t {self.pane} {name}")

    def end(self, key):
        """Ends the program with `key` and waits until its window has gone."""
        self.key(key)
        deadline = time.monotonic() + 10
        while self.pane.encode() in b" ".join(self.command("list-panes -a -F '#{pane_id}'")):
            if time.monotonic() > deadline:
                fail(f"the program in tmux did not end on {key}")
            time.sleep(0.005)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.wait()
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], env=self.env, stderr=subprocess.DEVNULL)


def home_env(home):
    """HOME and the cache (where the history's index lives) of a throw-away home."""
    return {"HOME": home, "XDG_CACHE_HOME": os.path.join(home, ".cache")}


FILTER_HINT = b"  enter/arrows keep"
NO_MATCH = (b"No match for '", b"No clipboard entries found")


def first_frame(tmux, vups, env, title, rounds, prepare=None):
    """Time from starting the list in the pane until its first frame shows its title (which, drawn before
    the history is read, counts nothing yet: "Clipboard History"), beside a shell printing the title; then
    until the title counting the entries shows. `prepare` runs before each start of a vup (untimed)."""
    contenders = [(name, [v]) for name, v in vups]
    # The shell then waits for input as the list does (tmux drops the last
    # output of a process that ends at once).
    contenders.append(("sh printing the title", ["sh", "-c", 'printf "%s\\n" "$1"; read -r _', "sh", title]))
    times = {name: [] for name, _ in contenders}
    counted = {name: [] for name, _ in vups}
    frame, want = b"Clipboard History", title.encode()
    for r in range(rounds + 1):  # round 0 warms up
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for name, argv in order:
            if prepare and name != "sh printing the title":
                prepare()
            start = time.perf_counter()
            tmux.start(argv, env)
            shown = tmux.wait(lambda out: frame in plain(bytes(out)), what=f"first frame from {name}")
            full = tmux.wait(lambda out: want in plain(bytes(out)), what=f"title from {name}")
            if r > 0:
                times[name].append(shown - start)
                if name in counted:
                    counted[name].append(full - start)
            tmux.end("C-c")
    return ({name: statistics.median(t) for name, t in times.items()},
            {name: statistics.median(t) for name, t in counted.items()})


def filter_keys(tmux, vups, env, needle, rounds):
    """The list's filter with `needle` typed key by key: per key, the time until the screen shows it (and,
    for the list, until it shows the answer), beside cat echoing the same keys in the same pane."""
    shown = {name: [[] for _ in needle] for name, _ in vups}
    answered = {name: [[] for _ in needle] for name, _ in vups}
    echo = [[] for _ in needle]
    contenders = [name for name, _ in vups] + ["cat"]
    exe = dict(vups)
    for r in range(rounds + 1):  # round 0 warms up
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for name in order:
            if name == "cat":
                # cat itself echoes each key, as the list draws it: the
                # terminal's own echo is off and each byte is read at once.
                tmux.start(["sh", "-c", "stty -icanon -echo min 1 && exec cat"], env)
                tmux.keys("x")
                tmux.wait(lambda out: b"x" in out, what="cat's echo")
                for i, ch in enumerate(needle):
                    tmux.mark()
                    start = time.perf_counter()
                    tmux.keys(ch)
                    t = tmux.wait(lambda out: ch.encode() in out, what="cat's echo")
                    if r > 0:
                        echo[i].append(t - start)
                tmux.end("C-c")
                continue
            tmux.start([exe[name]], env)
            tmux.wait(lambda out: b"Clipboard History (" in plain(bytes(out)), what=f"{name}'s list")
            tmux.mark()
            tmux.keys("/")
            tmux.wait(lambda out: b"/" + FILTER_HINT in plain(bytes(out)), what=f"{name}'s filter line")
            for i in range(len(needle)):
                line = b"/" + needle[:i + 1].encode() + FILTER_HINT
                tmux.mark()
                start = time.perf_counter()
                tmux.keys(needle[i])
                t_shown = tmux.wait(lambda out: line in plain(bytes(out)), what=f"{name} showing {needle[:i + 1]}")
                # The answer is a frame that shows the line and that nothing matches.
                t_answered = tmux.wait(lambda out: any(line in f and any(m in f for m in NO_MATCH)
                                                       for f in map(plain, bytes(out).split(b"\x1b[J"))),
                                       what=f"{name}'s answer for {needle[:i + 1]}")
                if r > 0:
                    shown[name][i].append(t_shown - start)
                    answered[name][i].append(t_answered - start)
            tmux.end("C-c")
    med = lambda xs: statistics.median(xs)
    return ({n: [med(k) for k in v] for n, v in shown.items()}, {n: [med(k) for k in v] for n, v in answered.items()},
            [med(k) for k in echo])


# --- the clipboard daemon --------------------------------------------------

def daemon_costs(vup, gen, work, n, copies=12, index=True):
    """Starts the daemon on a history of n entries, on an X server of its own whose clipboard is empty at the
    start; returns its RSS and the CPU time of the copies it records. Without `index` the cache directory
    cannot be made (a file stands in its way), so the daemon keeps no index."""
    xvfb = Xvfb()
    cleanups.append(xvfb.stop)
    home = os.path.join(work, f"daemon{n}" + ("" if index else "-noindex"))
    os.makedirs(home, exist_ok=True)
    path = os.path.join(home, ".vup.db")
    subprocess.run([gen, str(n), path], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
    cache = os.path.join(home, ".cache")
    if not index:
        with open(cache, "w") as f:
            f.write("not a directory\n")
    env.update(HOME=home, XDG_CACHE_HOME=cache, DISPLAY=xvfb.display)
    capture([vup, "--version"], env)
    out = capture([vup, "service", "start"], env).decode()
    m = re.search(r"PID (\d+)", out)
    if not m:
        fail(f"vup service start printed {out!r}")
    pid = int(m.group(1))
    stop = lambda: subprocess.run([vup, "service", "stop"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    cleanups.append(stop)
    time.sleep(0.5)  # settled
    rss_idle = proc_status(pid, "VmRSS")
    costs = []
    for i in range(copies):
        size = os.path.getsize(path)
        text = f"bench copy {n} {i} {time.time_ns()}"
        before = cpu_ns(pid)
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), env=env, check=True,
                       stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while os.path.getsize(path) == size:
            if time.monotonic() > deadline:
                fail(f"the daemon at {n} entries did not record copy {i}")
            time.sleep(0.001)
        time.sleep(0.05)  # the rest of the copy's work, if any
        costs.append((cpu_ns(pid) - before) / 1e6)
        with open(path, "rb") as f:
            f.seek(max(size - 1, 0))
            if text.encode() not in f.read():
                fail(f"the daemon at {n} entries recorded something else than copy {i}")
    rss = proc_status(pid, "VmRSS")
    hwm = proc_status(pid, "VmHWM")
    stop()
    cleanups.remove(stop)
    xvfb.stop()
    cleanups.remove(xvfb.stop)
    return {"rss_idle": rss_idle, "rss": rss, "hwm": hwm, "first": costs[0], "later": statistics.median(costs[1:])}


# --- one history size ------------------------------------------------------

def bench_size(a, size_arg, vups, xvfb, tmux):
    label = size_arg if size_arg.endswith("M") else f"{int(size_arg):,} entries"
    tag = "200M" if size_arg.endswith("M") else size_arg
    home = os.path.join(a.work, f"home{tag}")
    os.makedirs(home, exist_ok=True)
    path = os.path.join(home, ".vup.db")
    orig = os.path.join(a.work, f"orig{tag}")
    subprocess.run([a.gen, size_arg, orig], check=True)
    shutil.copyfile(orig, path)
    size = os.path.getsize(path)
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
    # The rows before the index's own measure every run without an index (a
    # file stands where the cache directory would be): the scan alone.
    noindex = os.path.join(home, "cache-is-a-file")
    with open(noindex, "w") as f:
        f.write("not a directory\n")
    env.update(HOME=home, XDG_CACHE_HOME=noindex, DISPLAY=xvfb.display)
    for _, v in vups:
        capture([v, "--version"], env)  # the first run writes the configuration
    big = size_arg.endswith("M")
    entries = read_history(path)
    with open(path, "rb") as f:
        lines = sum(1 for _ in f)
    print(f"\n{label}: {size:,} bytes, {lines:,} lines, {len(entries):,} entries")
    rounds = a.rounds

    # Checks first: the listing against a sort of every entry by instant.
    newest = sorted(entries, key=lambda i: entries[i][0], reverse=True)[:20]
    times = sorted((entries[i][0] for i in entries), reverse=True)
    if len(times) > 20 and times[19] == times[20]:
        fail("the generated history has equal times at the listing's edge")
    for name, v in vups:
        got = [i.decode() for i in listed_ids(capture([v, "-l"], env))]
        if got != newest:
            fail(f"{name} -l lists {got}, the file's 20 newest are {newest}")

    # vup -l
    cmds = [Cmd(name + " -l", [v, "-l"], env, expect=capture([v, "-l"], env)) for name, v in vups]
    cmds.append(Cmd("wc -l", ["wc", "-l", path]))
    r = time_group("vup -l against wc -l", cmds, rounds, a.work)
    ratio_target(f"vup -l / wc -l at {label}", r, "vup -l", "wc -l", 1.6 if big else 2.5, vups)

    # vup -p ID: a short value, as most are.
    short = next(i for i in newest if 40 <= len(entries[i][1].encode()) <= 100)
    value = entries[short][1].encode()
    for name, v in vups:
        if capture([v, "-p", short], env) != value:
            fail(f"{name} -p {short} does not print the stored value")
    cmds = [Cmd(name + f" -p {short}", [v, "-p", short], env, expect=value) for name, v in vups]
    cmds.append(Cmd("wc -l", ["wc", "-l", path]))
    r = time_group(f"vup -p ID ({len(value)} bytes) against wc -l", cmds, rounds, a.work)
    ratio_target(f"vup -p / wc -l at {label}", r, f"vup -p {short}", "wc -l", 1.5 if big else 1.8, vups)

    # vup ID: the copy to the X11 clipboard, and the process that serves it.
    def pasted():
        got = capture(["xclip", "-o", "-selection", "clipboard"], env)
        if got != value:
            fail(f"after vup {short} the X11 clipboard holds {got[:80]!r}, not the entry's value")

    serving = {}
    for name, v in vups:
        out = capture([v, short], env)
        pasted()
        pids = processes_of(v, home)
        if len(pids) != 1:
            fail(f"{name} {short}: {len(pids)} serving processes, not one")
        serving[name] = proc_status(pids[0], "VmRSS")
        cmds_expect = out
    cmds = [Cmd(name + f" {short} (X11)", [v, short], env, expect=cmds_expect, check=pasted) for name, v in vups]
    cmds.append(Cmd("wc -l", ["wc", "-l", path]))
    r = time_group("vup ID, the copy to the X11 clipboard, against wc -l", cmds, rounds, a.work)
    ratio_target(f"vup ID / wc -l at {label}", r, f"vup {short} (X11)", "wc -l", 1.5 if big else 1.8, vups)
    for name, kib in serving.items():
        print(f"    the process serving the copy ({len(value)} bytes), {name}: {kib / 1024:.1f} MiB resident")
    target(f"X11 serving process at {label}", serving["vup"] / 1024, 8, " MiB",
           serving["vup before"] / 1024 if "vup before" in serving else None)

    # Peak memory.
    some_id = newest[len(newest) // 2]
    restore = lambda: shutil.copyfile(orig, path)
    print("  peak memory (GNU time, maximum resident set, median of 3)")
    for what, args, prep in [("-l", ["-l"], None), ("-s zqxjkv -l", ["-s", "zqxjkv", "-l"], None),
                             (f"-d {some_id}", ["-d", some_id], restore), (f"-p {short}", ["-p", short], None),
                             (f"{short} (X11)", [short], None)]:
        peaks = {name: peak_kib([v] + args, env, prep) for name, v in vups}
        line = ", ".join(f"{name} {kib / 1024:.1f} MiB" for name, kib in peaks.items())
        print(f"    vup {what:<16} {line}  (the file: {size / 2**20:.1f} MiB)")
        target(f"peak memory of vup {what.split()[0] if what[0] == '-' else 'ID'} at {label}", peaks["vup"] / 1024,
               16, " MiB", peaks["vup before"] / 1024 if "vup before" in peaks else None)
    restore()

    # vup -d ID
    cmds = [Cmd(name + f" -d {some_id}", [v, "-d", some_id], env, prepare=restore) for name, v in vups]
    restore()
    want = {i: e for i, e in entries.items() if i != some_id}
    for c in cmds:  # the deletion is checked once: the entry is gone, every other one is as it was
        capture(c.argv, env)
        if read_history(path) != want:
            fail(f"{c.name} did not leave exactly the other {len(want)} entries")
        restore()
    dd = "dd conv=fsync (a copy with fsync)"
    cmds.append(Cmd(dd, ["dd", f"if={orig}", f"of={os.path.join(a.work, 'copy')}", "bs=1M", "conv=fsync",
                         "status=none"]))
    r, cpu = time_group("vup -d ID against a copy of the file with fsync", cmds, rounds, a.work, with_cpu=True)
    ratio_target(f"vup -d / dd conv=fsync at {label}", r, f"vup -d {some_id}", dd, 1.3, vups)
    ratio_target(f"vup -d CPU time / dd's at {label}", cpu, f"vup -d {some_id}", dd, 2, vups)
    restore()

    # Search.
    print("  search: vup -s NEEDLE -l against rg -c -i and grep -c -i")
    for needle, timed in [("zqxjkv", True), ("ÆØÅ", True), ("error", True), ("kubectl", True), ("ÜBER", False)]:
        low = needle.lower()
        holding = [i for i in entries if low in entries[i][1].lower()]
        hits = len(holding)
        newest_hits = sorted(holding, key=lambda i: entries[i][0], reverse=True)[:20]
        for name, v in vups:
            got = len(listed_ids(capture([v, "-s", needle, "-l", "--limit", "1000000"], env)))
            if got != hits:
                fail(f"{name} -s {needle} finds {got} entries, the file has {hits}")
            shown = [i.decode() for i in listed_ids(capture([v, "-s", needle, "-l"], env))]
            if hits and shown != newest_hits:
                fail(f"{name} -s {needle} -l lists {shown}, the newest holding it are {newest_hits}")
        print(f"    {needle}: {hits} entries hold it (checked)")
        if not timed:
            continue
        cmds = [Cmd(f"{name} -s {needle} -l", [v, "-s", needle, "-l"], env,
                    expect=capture([v, "-s", needle, "-l"], env)) for name, v in vups]
        rg = Cmd(f"rg -c -i {needle}", ["rg", "-c", "-i", needle, path], ok=(0, 1))
        grep = Cmd(f"grep -c -i {needle}", ["grep", "-c", "-i", needle, path], ok=(0, 1))
        r = time_group(f"needle {needle}", cmds + [grep, rg], rounds, a.work)
        ratio_target(f"vup -s {needle} / rg -c -i at {label}", r, cmds[0].name, rg.name, 2, vups)
        ratio_target(f"vup -s {needle} / grep -c -i at {label}", r, cmds[0].name, grep.name, 1, vups)

    title = f"Clipboard History ({min(20, len(entries))} entries)"
    index_rows(a, vups, tmux, env, home, path, label, big, short, value, title, pasted)

    # The list in tmux.
    trounds = max(3, rounds // 2)
    tenv = {"HOME": home, "XDG_CACHE_HOME": noindex}
    r, counted = first_frame(tmux, vups, tenv, title, trounds)
    base = "sh printing the title"
    print(f"  the list's first frame in tmux (until its title shows; {trounds} runs)")
    for name, t in r.items():
        extra = f"; the title counting the entries after {counted[name] * 1000:.2f} ms" if name in counted else ""
        print(f"    {name:<40} median {t * 1000:8.2f} ms  {t / r[base]:5.2f}x {base}{extra}")
    ratio_target(f"list's first frame / a shell printing the title at {label}", r, "vup", base, 1.5, vups)

    needle = "zqxjkv"
    shown, answered, echo = filter_keys(tmux, vups, tenv, needle, trounds)
    echo_med = statistics.median(echo)
    print(f"  the list's filter, {needle} typed key by key in tmux (per key, median of {trounds} runs;"
          f" cat's echo {echo_med * 1000:.2f} ms)")
    for name in shown:
        print(f"    {name:<14} shows each key after " + " ".join(f"{t * 1000:6.2f}" for t in shown[name]) +
              " ms; the answer after " + " ".join(f"{t * 1000:6.2f}" for t in answered[name]) + " ms")
    print(f"    {'cat':<14} echoes each key after " + " ".join(f"{t * 1000:6.2f}" for t in echo) + " ms")
    worst = max(s / e for s, e in zip(shown["vup"], echo))
    before = max(s / e for s, e in zip(shown["vup before"], echo)) if "vup before" in shown else None
    target(f"filter, slowest key shown / cat's echo at {label}", worst, 3 if big else 2, before=before)


def index_rows(a, vups, tmux, scan_env, home, path, label, big, short, value, title, pasted):
    """The same commands with the history's index in the home's cache: valid, after a foreign append of one
    line, and on a first run (no index yet, the scan writes it)."""
    rounds = a.rounds
    # Each binary has a cache of its own, so that one's first run does not take the other's index away.
    envs = {}
    for name, _ in vups:
        envs[name] = dict(scan_env)
        envs[name].update(HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache" + name.replace("vup", "", 1)))
    env = envs["vup"]
    appended = [0]

    def foreign_append():
        # One line as another program appends it, older than the listing's edge, so that every answer stays.
        appended[0] += 1
        with open(path, "ab") as f:
            f.write(b'{"id":"x%05d","value":"appended by another program","datetime":"2001-01-01T00:00:00Z"}\n'
                    % appended[0])

    def no_index(name):
        return lambda: shutil.rmtree(os.path.join(envs[name]["XDG_CACHE_HOME"], "vup"), ignore_errors=True)

    def valid_index(v, args, e):
        # The other commands in the round append; one listing brings the index up to date (a reading for
        # one ID, as -p and a copy are, uses the index but writes none).
        return lambda: capture([v, "-l"], e)

    print(f"  with the history's index (in the throw-away home's cache)")
    limit = 0.3 if big else 1
    for what, args, expect, check in [("-l", ["-l"], None, None), (f"-p {short}", ["-p", short], value, None),
                                      (f"{short} (X11)", [short], None, pasted)]:
        cmds = []
        for name, v in vups:
            e = envs[name]
            out = expect if expect is not None else capture([v] + args, e)
            cmds.append(Cmd(f"{name} {what}, valid index", [v] + args, e, expect=out, check=check,
                            prepare=valid_index(v, args, e)))
            cmds.append(Cmd(f"{name} {what}, after a foreign append", [v] + args, e, expect=out, check=check,
                            prepare=foreign_append))
            cmds.append(Cmd(f"{name} {what}, first run (no index)", [v] + args, e, expect=out, check=check,
                            prepare=no_index(name)))
        cmds.append(Cmd("wc -l", ["wc", "-l", path]))
        r = time_group(f"vup {what} with the index against wc -l", cmds, rounds, a.work)
        valid, after = r[f"vup {what}, valid index"], r[f"vup {what}, after a foreign append"]
        target(f"vup {what.split()[0] if what[0] == '-' else 'ID'} with a valid index / wc -l at {label}",
               valid / r["wc -l"], limit)
        target(f"vup {what.split()[0] if what[0] == '-' else 'ID'} after a foreign append / with a valid index "
               f"at {label}", after / valid, 1.2)
        if len(vups) > 1:
            first, before = r[f"vup {what}, first run (no index)"], r[f"vup before {what}, first run (no index)"]
            target(f"vup {what.split()[0] if what[0] == '-' else 'ID'} first run / vup before at {label}",
                   first / before, 1.05)

    trounds = max(3, rounds // 2)
    base = "sh printing the title"
    # The first complete frame: the title counting the entries (a shell's title is complete at once).
    def complete(frames):
        shown, counted = frames
        return {**counted, base: shown[base]}

    r = complete(first_frame(tmux, vups, home_env(home), title, trounds))
    after = complete(first_frame(tmux, vups, home_env(home), title, trounds, prepare=foreign_append))
    print(f"  the list's first frame in tmux with the index ({trounds} runs)")
    for name, t in r.items():
        print(f"    {name:<40} median {t * 1000:8.2f} ms  {t / r[base]:5.2f}x {base}")
    for name, t in after.items():
        if name != base:
            print(f"    {name + ', after a foreign append':<40} median {t * 1000:8.2f} ms  {t / after[base]:5.2f}x"
                  f" {base}")
    target(f"list's first frame with a valid index / a shell printing the title at {label}", r["vup"] / r[base], 2)
    target(f"list's first frame after a foreign append / with a valid index at {label}",
           (after["vup"] / after[base]) / (r["vup"] / r[base]), 1.2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vup")
    ap.add_argument("gen")
    ap.add_argument("work")
    ap.add_argument("--before", help="an older vup binary to time beside this one")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--sizes", default="60000,200M")
    ap.add_argument("--daemon-sizes", default="1000,60000")
    a = ap.parse_args()
    os.environ["LC_ALL"] = "C.UTF-8"
    for tool in ["wc", "dd", "rg", "grep", "xclip", "Xvfb", "tmux", "/usr/bin/time"]:
        if not shutil.which(tool):
            fail(f"{tool} is not installed (scripts/install-deps bench installs it)")
    vups = [("vup", a.vup)] + ([("vup before", a.before)] if a.before else [])
    # The targets hold on the AVX2 path, which most machines have (and no
    # AVX-512): vup is told to scan with it (VUP_SCAN_ISA) where the CPU has
    # it; BENCH_ISA names another (portable, sse2, avx2, avx512; "best" for
    # the CPU's own choice).
    flags = open("/proc/cpuinfo").read().split()
    isa = os.environ.get("BENCH_ISA", "avx2" if "avx2" in flags else "best")
    if isa != "best":
        os.environ["VUP_SCAN_ISA"] = isa
    best = "avx512" if "avx512bw" in flags else "avx2" if "avx2" in flags else "sse2"
    print(f"instruction set of vup's scan: {isa if isa != 'best' else best} "
          f"({'forced with VUP_SCAN_ISA; ' if isa != 'best' else ''}this CPU's best: {best}; "
          f"an older vup that does not read VUP_SCAN_ISA runs on its own best)")

    xvfb = Xvfb()
    cleanups.append(xvfb.stop)
    tmux = Tmux(a.work)
    cleanups.append(tmux.stop)
    for s in a.sizes.split(","):
        bench_size(a, s, vups, xvfb, tmux)

    sizes = [int(x) for x in a.daemon_sizes.split(",")]
    print(f"\nthe clipboard daemon (X11, Xvfb): CPU time of each recorded copy, resident memory")
    costs = {}
    for name, v in vups:
        for n in sizes:
            c = daemon_costs(v, a.gen, a.work, n)
            costs[(name, n)] = c
            print(f"    {name:<12} {n:>7,} entries: first copy {c['first']:6.2f} ms CPU, later copies "
                  f"{c['later']:6.2f} ms (median); RSS {c['rss_idle'] / 1024:.1f} MiB idle, "
                  f"{c['rss'] / 1024:.1f} MiB after the copies (peak {c['hwm'] / 1024:.1f})")
    lo, hi = sizes[0], sizes[-1]
    old = lambda key: costs[("vup before", hi)][key] if ("vup before", hi) in costs else None
    target(f"daemon RSS at {hi:,} entries", costs[("vup", hi)]["rss"] / 1024, 10, " MiB",
           old("rss") / 1024 if old("rss") else None)
    target(f"daemon's first copy at {hi:,} entries", costs[("vup", hi)]["first"], 3, " ms", old("first"))
    flat = lambda name: costs[(name, hi)]["later"] / costs[(name, lo)]["later"]
    target(f"daemon's later copies, {hi:,} / {lo:,} entries", flat("vup"), 1.5,
           before=flat("vup before") if ("vup before", lo) in costs else None)
    for n in sizes:
        plain_copy = daemon_costs(a.vup, a.gen, a.work, n, index=False)
        print(f"    vup without an index {n:>7,} entries: later copies {plain_copy['later']:6.2f} ms CPU (median)")
        target(f"daemon's copy with the index / without at {n:,} entries",
               costs[("vup", n)]["later"] / plain_copy["later"], 1.05)

    for c in reversed(cleanups):
        c()
    cleanups.clear()
    if failures:
        print("\ntargets not met:\n  " + "\n  ".join(failures))
        if os.environ.get("BENCH_STRICT") == "1":
            sys.exit(1)
    else:
        print("\nevery target met")


if __name__ == "__main__":
    try:
        main()
    finally:  # servers and daemons started here end also on an unexpected error
        for c in reversed(cleanups):
            try:
                c()
            except Exception:
                pass
