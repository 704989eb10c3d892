#!/usr/bin/env python3
"""A logged-in kitchen `cash` left running against the replacement world
(the fault suite's: mosquitto, ktv-cloud, ktv-printer-sim on free loopback
ports): one kitchen order a second for the first half of the time, then
idle. Figures of the whole process tree (`cash` and its web engine
processes):

  CPU share        busy half and idle half (utime+stime of the tree / wall)
  RSS, PSS         at the start, at the end, and the slope per hour (least
                   squares over a sample every 5 s)
  fds, threads     open files and threads of the tree, start and end
  files            debug.db and the daily log, start and end

    python3 scripts/soak.py BUILD_DIR [--minutes 60] [--rate 1]

Every process is started here and ended by its pid; tickets printed and
orders confirmed are counted too (a soak that stops printing is no soak).
"""
import argparse, os, runpy, sys, types, threading, time, tempfile, shutil, datetime

HERE = os.path.dirname(os.path.abspath(__file__))
# The fault suite's world (processes, ports, orders, counting) is shared;
# its file name has a dash, so it is loaded by path rather than imported.
fs = types.SimpleNamespace(**runpy.run_path(os.path.join(HERE, "fault-suite.py"), run_name="faultsuite"))

TICK = os.sysconf("SC_CLK_TCK")


def tree(root):
    """The pid and every descendant of it."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            ppid = int(open("/proc/%s/stat" % d).read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            f = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
            total += int(f[11]) + int(f[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def rollup(pids):
    rss = pss = 0
    for p in pids:
        try:
            for line in open("/proc/%d/smaps_rollup" % p):
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def fds_threads(pids):
    fds = threads = 0
    for p in pids:
        try:
            fds += len(os.listdir("/proc/%d/fd" % p))
            threads += len(os.listdir("/proc/%d/task" % p))
        except OSError:
            pass
    return fds, threads


def slope_per_hour(samples):
    """Least-squares slope of (seconds, KiB) samples, in MiB per hour."""
    n = len(samples)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in samples) / n
    my = sum(v for _, v in samples) / n
    sxx = sum((t - mx) ** 2 for t, _ in samples)
    if sxx == 0:
        return 0.0
    return sum((t - mx) * (v - my) for t, v in samples) / sxx * 3600 / 1024


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--rate", type=float, default=1.0, help="orders a second in the busy half")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    args.bin = os.path.abspath(os.path.join(args.build, "bin"))
    tmp = tempfile.mkdtemp(prefix="soak-")
    world = fs.World(args.bin, tmp)
    try:
        world.start_broker(); world.start_cloud(); world.start_printer()
        mark = world.last_record()
        world.start_cash()
        took = world.wait_cash_ready(mark)
        time.sleep(5)  # the page's own start settles
        folder = world.cash_folder()
        log = os.path.join(folder, datetime.date.today().isoformat() + ".txt")
        root = world.cash.pid
        half = args.minutes * 30
        pids = tree(root)
        start = {"rss_pss": rollup(pids), "ft": fds_threads(pids), "db": size(os.path.join(folder, "debug.db")),
                 "log": size(log), "procs": len(pids)}
        fs.say("cash ready in %.1f s; %d processes; soak %.1f min" % (took, len(pids), args.minutes))
        samples_rss, samples_pss = [], []
        t0 = time.monotonic()
        burst = fs.Burst(world, 7, int(half * args.rate), args.rate)
        burst.marker = lambda i: "FS7-%04d" % (i % 10000)
        burst.thread.start()
        cpu_mark = (time.monotonic(), cpu_ticks(tree(root)))
        shares = {}
        next_sample = 0.0
        phase = "busy"
        while True:
            el = time.monotonic() - t0
            if phase == "busy" and el >= half:
                w, c = time.monotonic(), cpu_ticks(tree(root))
                shares["busy"] = (c - cpu_mark[1]) / TICK / (w - cpu_mark[0])
                cpu_mark = (w, c)
                phase = "idle"
                fs.say("idle from here; %d orders placed" % burst.count())
            if el >= args.minutes * 60:
                break
            if el >= next_sample:
                pids = tree(root)
                rss, pss = rollup(pids)
                samples_rss.append((el, rss)); samples_pss.append((el, pss))
                next_sample += 5
            if world.cash.poll() is not None:
                sys.exit("cash ended during the soak (%s)" % world.cash.returncode)
            time.sleep(0.5)
        w, c = time.monotonic(), cpu_ticks(tree(root))
        shares["idle"] = (c - cpu_mark[1]) / TICK / (w - cpu_mark[0])
        pids = tree(root)
        end = {"rss_pss": rollup(pids), "ft": fds_threads(pids), "db": size(os.path.join(folder, "debug.db")),
               "log": size(log), "procs": len(pids)}
        tally = fs.printed_by_marker(world)
        jobs = {j["jobId"].get("GroupID"): j for j in world.api("/admin/jobs")["data"]}
        printed = sum(1 for o in burst.orders if all(tally.get(o["marker"], {}).get(c, 0) >= 1 for c in fs.COPIES))
        confirmed = sum(1 for o in burst.orders if jobs.get(o["gid"], {}).get("confirmed"))
        cores = os.cpu_count()
        print()
        print("soak %.1f min: %d orders (%.1f/s) then idle; %d printed both copies, %d confirmed"
              % (args.minutes, len(burst.orders), args.rate, printed, confirmed))
        print("processes (cash + web engine)   %d -> %d" % (start["procs"], end["procs"]))
        print("CPU share (of one core)         busy %.1f %%, idle %.1f %%  (%d cores)"
              % (shares["busy"] * 100, shares["idle"] * 100, cores))
        print("RSS  KiB                        %d -> %d, slope %+.1f MiB/h"
              % (start["rss_pss"][0], end["rss_pss"][0], slope_per_hour(samples_rss)))
        print("PSS  KiB                        %d -> %d, slope %+.1f MiB/h"
              % (start["rss_pss"][1], end["rss_pss"][1], slope_per_hour(samples_pss)))
        idle_pss = [s for s in samples_pss if s[0] >= half]
        print("PSS slope, idle half only       %+.1f MiB/h" % slope_per_hour(idle_pss))
        print("open fds                        %d -> %d" % (start["ft"][0], end["ft"][0]))
        print("threads                         %d -> %d" % (start["ft"][1], end["ft"][1]))
        print("debug.db bytes                  %d -> %d" % (start["db"], end["db"]))
        print("daily log bytes                 %d -> %d" % (start["log"], end["log"]))
    finally:
        world.stop()
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
