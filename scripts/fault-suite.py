#!/usr/bin/env python3
"""Kitchen tickets through the faults a venue meets: the real kitchen `cash`
against the replacement world (mosquitto, ktv-cloud, ktv-printer-sim), all
started here on free loopback ports of a loopback block of this run's own.
Orders are placed at the cloud as a waiter's phone does (POST /admin/order,
room name FS<scenario>-<n>); tickets are counted at the printer simulator by
that name and by copy (厨房联 / 传菜联), confirmations at the cloud
(GET /admin/jobs).

    python3 scripts/fault-suite.py BUILD_DIR [--orders N] [--scenario K ...] [--seed S] [--ci]

Scenarios (all by default, one world each; --scenario picks):
  1 broker    mosquitto killed (SIGKILL) mid-burst, started again 10 s later
  2 cloud     ktv-cloud killed for 30 s mid-burst (orders wait for it), then
              scripted replies on the fetch and confirm paths: HTTP 500,
              a page that is not JSON, "msg" refusals, "401 Unauthorized",
              replies slower than the terminal's 30 s time-out
  3 printer   the kitchen printer refusing connections (simulator stopped),
              accepting and never reading, closing mid-job: 10 s each,
              played by small socket servers here on the printer's address
  4 power     `cash` killed with SIGKILL at seeded random moments of the
              burst and started again 2 s later in the same folder
  5 network   `cash` in a network namespace made here (veth pair, private
              /30), the world reached through relays on the host end; the
              link down for 60 s mid-burst (root and `ip netns` needed)
  6 clock     the PC clock stepped an hour forward and back while orders
              flow: libfaketime (Debian's faketime) preloaded into `cash`
              only, with a timestamp file read on every call
Per scenario: orders printed exactly once, printed twice (each duplicate
explained by the reprint rules or not), lost, confirmed at the cloud, and
the longest time from each fault's end ("return") to the last ticket of the
orders placed before it. Exit status 1 when an order was lost or printed
twice without an explanation.

--ci: a short deterministic subset for ctest (scenarios 1 to 4 in one
world, a few orders each, outages of a few seconds).
Every process is started here and ended by its pid; the namespace and link
of scenario 5 are removed at the end.
"""
import argparse, json, os, random, re, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time, \
    urllib.error, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from floodfigures import free_port  # noqa: E402

KITCHEN_MAC = "02:4B:54:56:00:02"
VENUE = "CS0001"
PRINTER_ID = "PFS002"
COPIES = ("厨房联", "传菜联")  # the kitchen printer's two copies, in the fixture's order
HOST_KITCHEN = 3  # the kitchen printer's host number in the demo venue (127.0.0.3)
CASH_TIMEOUT = 30  # the terminal's HTTP time-out, seconds
NS, VETH_HOST, VETH_NS = "ktvfault%d" % os.getpid(), "kfh%d" % (os.getpid() % 100000), "kfn%d" % (os.getpid() % 100000)
NET_HOST, NET_NS = "10.213.77.1", "10.213.77.2"

T0 = time.monotonic()


def now():
    return time.monotonic() - T0


def say(*a):
    print("[%7.1f] %s" % (now(), " ".join(str(x) for x in a)), flush=True)


# ------------------------------------------------------------------ fault peers
class Relay:
    """TCP relay from (listen address, port) to (address, port); used where
    `cash` sits in its namespace and the world on this host's loopback."""

    def __init__(self, listen, port, to, to_port):
        self.srv = socket.socket(); self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind((listen, port)); self.srv.listen(64)
        self.to = (to, to_port)
        threading.Thread(target=self.serve, daemon=True).start()

    def pipe(self, a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            try:
                u = socket.create_connection(self.to, timeout=10)
                u.settimeout(None)
            except OSError:
                c.close(); continue
            threading.Thread(target=self.pipe, args=(c, u), daemon=True).start()
            threading.Thread(target=self.pipe, args=(u, c), daemon=True).start()


class BadPrinter:
    """A printer on (address, 9100) that misbehaves: "never-read" accepts
    and holds the connection without reading; "close-mid-job" reads a few
    hundred bytes and closes. What it took is kept for the report."""

    def __init__(self, address, port, mode):
        self.mode, self.taken, self.conns = mode, [], []
        self.srv = socket.socket(); self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if mode == "never-read":
            # The smallest receive buffer: as little as possible sits unread.
            self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        self.srv.bind((address, port)); self.srv.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            # Closed with a reset, as a printer that drops the link: no
            # TIME_WAIT left on the printer's port for the simulator that
            # takes it back.
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.conns.append(c)
            if self.mode == "close-mid-job":
                c.settimeout(5)
                got = b""
                try:
                    while len(got) < 300:
                        d = c.recv(300 - len(got))
                        if not d:
                            break
                        got += d
                except OSError:
                    pass
                self.taken.append(got)
                c.close()

    def close(self):
        # shutdown() wakes the thread blocked in accept(); close() alone
        # would leave the socket listening until that call returns.
        try:
            self.srv.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.srv.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


# ------------------------------------------------------------------ the world
class World:
    def __init__(self, bin_dir, tmp, printer_host=None, netns=False, faketime=False):
        self.bin, self.tmp, self.netns, self.faketime = bin_dir, tmp, netns, faketime
        os.makedirs(tmp, exist_ok=True)
        self.procs = []
        self.block = None
        for _ in range(64):
            b = "127.%d.%d" % (random.randint(64, 191), random.randint(0, 255))
            if all(self.port_free(b + ".%d" % h, 9100) for h in (2, 3, 4)):
                self.block = b
                break
        if not self.block:
            sys.exit("no free loopback block")
        self.printer_addr = self.block + ".%d" % HOST_KITCHEN
        self.printer_out = os.path.join(tmp, "printer")
        self.tickets = []  # (time, transcript path, text)
        self.tlock = threading.Lock()
        self.mport = free_port()
        self.cport = 0
        self.broker = self.cloud = self.printer = self.cash = None
        self.cash_starts = 0
        fixture = open(os.path.join(bin_dir, "ktv-cloud-data", "fixtures", "demo-venue.json")).read()
        # The cashier's and other printers go to the block; the kitchen's to
        # where `cash` reaches it (the host end of the link in scenario 5).
        kitchen_seen = printer_host or self.printer_addr
        fixture = re.sub(r'"127\.0\.0\.(\d+)"', lambda m: '"%s"' % (
            kitchen_seen if int(m.group(1)) == HOST_KITCHEN else "%s.%s" % (self.block, m.group(1))), fixture)
        self.fixture = os.path.join(tmp, "venue.json")
        open(self.fixture, "w").write(fixture)
        self.faketime_file = os.path.join(tmp, "faketime")
        open(self.faketime_file, "w").write("+0\n")

    @staticmethod
    def port_free(addr, port):
        s = socket.socket()
        try:
            s.bind((addr, port)); return True
        except OSError:
            return False
        finally:
            s.close()

    def spawn(self, argv, name, **kw):
        out = open(os.path.join(self.tmp, name + ".out"), "a")
        p = subprocess.Popen(argv, stdout=kw.pop("stdout", out), stderr=subprocess.STDOUT, **kw)
        self.procs.append(p)
        return p

    def end(self, p, sig=signal.SIGTERM, wait=20):
        if p is None or p.poll() is not None:
            return
        try:
            p.send_signal(sig)
            p.wait(wait)
        except subprocess.TimeoutExpired:
            p.kill(); p.wait()

    # broker
    def start_broker(self):
        conf = os.path.join(self.tmp, "mosquitto.conf")
        listen = "listener %d 127.0.0.1\n" % self.mport
        open(conf, "w").write(listen + "allow_anonymous true\npersistence false\n" +
                              ("user root\n" if os.getuid() == 0 else ""))
        self.broker = self.spawn([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf], "mosquitto")
        self.wait_port("127.0.0.1", self.mport)

    @staticmethod
    def wait_port(addr, port, timeout=20):
        t = time.monotonic()
        while time.monotonic() - t < timeout:
            try:
                socket.create_connection((addr, port), timeout=1).close(); return True
            except OSError:
                time.sleep(0.05)
        return False

    # cloud
    def start_cloud(self):
        p = subprocess.Popen([os.path.join(self.bin, "ktv-cloud"), "--port", str(self.cport),
                              "--db", os.path.join(self.tmp, "cloud.db"), "--env", "PROD",
                              "--fixture", self.fixture, "--mqtt-port", str(self.mport),
                              # Devices in the namespace reach the broker through the relay
                              # on the host end of their link; the cloud publishes directly.
                              "--mqtt-host", NET_HOST if self.netns else "127.0.0.1",
                              "--mqtt-publish-host", "127.0.0.1"],
                             stdout=subprocess.PIPE, stderr=open(os.path.join(self.tmp, "cloud.err"), "a"), text=True)
        self.procs.append(p)
        while True:
            line = p.stdout.readline()
            if not line:
                sys.exit("the cloud did not start: see %s/cloud.err" % self.tmp)
            if line.startswith("listening "):
                self.cport = int(line.split()[1])
                break
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
        self.cloud = p

    def api(self, path, body=None, timeout=10):
        url = "http://127.0.0.1:%d%s" % (self.cport, path)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=timeout).read())

    def cloud_up(self):
        return self.cloud is not None and self.cloud.poll() is None

    # printer
    def start_printer(self):
        os.makedirs(self.printer_out, exist_ok=True)
        for attempt in range(30):
            p = subprocess.Popen([os.path.join(self.bin, "ktv-printer-sim"), "--address", self.printer_addr,
                                  "--port", "9100", "--out", self.printer_out],
                                 stdout=subprocess.PIPE, stderr=open(os.path.join(self.tmp, "printer.err"), "a"),
                                 text=True, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
            self.procs.append(p)
            if p.stdout.readline().startswith("listening"):
                break
            p.wait()
            time.sleep(1)  # the port still held by a connection being closed
        else:
            sys.exit("the printer simulator did not start: see %s/printer.err" % self.tmp)

        def read():
            for line in p.stdout:
                f = line.split()
                if len(f) >= 3 and f[0] == "job":
                    t = now()
                    try:
                        text = open(f[2] + ".txt", encoding="utf-8", errors="replace").read()
                    except OSError:
                        text = ""
                    with self.tlock:
                        self.tickets.append((t, f[2], text))

        threading.Thread(target=read, daemon=True).start()
        self.printer = p

    def stop_printer(self):
        self.end(self.printer)
        self.printer = None

    # the terminal
    def cash_folder(self):
        folder = os.path.join(self.tmp, "cash")
        if os.path.isdir(folder):
            return folder
        os.makedirs(folder)
        for f in ("cash", "loading.gif"):
            try:
                os.link(os.path.join(self.bin, f), os.path.join(folder, f))
            except OSError:
                shutil.copy(os.path.join(self.bin, f), os.path.join(folder, f))
        if os.path.exists(os.path.join(self.bin, "ktv-autoupdate")):
            shutil.copy(os.path.join(self.bin, "ktv-autoupdate"), os.path.join(folder, "autoupdate"))
        host = NET_HOST if self.netns else "127.0.0.1"
        capi = "http://%s:%d" % (host, self.cport)
        dep = json.load(open(os.path.join(self.bin, "deployment.json")))
        dep.update({"loginServer": capi, "updaterArchiveUrl": capi + "/static/autoupdate.7z",
                    "sequencerWebAppUrl": capi + "/shixuqi/v1/dist/index.html", "mqttHost": host,
                    "mqttPort": self.mport, "deviceMacOverride": KITCHEN_MAC,
                    "instanceSuffix": "-fault-%d" % os.getpid(), "unattendedMsgbox": True,
                    "deviceIpOverride": NET_NS if self.netns else self.block + ".12",
                    "lanUdpPort": free_port(socket.SOCK_DGRAM), "lanHttpPort": free_port(),
                    "broadcastAddress": self.block + ".255", "shutdownCommand": "/bin/true"})
        json.dump(dep, open(os.path.join(folder, "deployment.json"), "w"), indent=2)
        return folder

    def start_cash(self):
        folder = self.cash_folder()
        self.cash_starts += 1
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run --disable-background-networking "
                                              "--disable-component-update --disable-sync")
        if self.faketime:
            env.update(LD_PRELOAD=faketime_library(), FAKETIME_TIMESTAMP_FILE=self.faketime_file,
                       FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1", FAKETIME_DONT_RESET="1")
            # The program's own process only: its web engine processes read
            # the clock so often that the file read on every call slows the
            # whole terminal to a ticket every few seconds.
            engine = web_engine_process()
            if engine:
                wrapper = os.path.join(self.tmp, "QtWebEngineProcess")
                open(wrapper, "w").write("#!/bin/sh\nunset LD_PRELOAD\nexec %s \"$@\"\n" % engine)
                os.chmod(wrapper, 0o755)
                env["QTWEBENGINEPROCESS_PATH"] = wrapper
        argv = [os.path.join(folder, "cash")]
        if self.netns:
            argv = ["ip", "netns", "exec", NS] + argv
        self.cash_out = os.path.join(folder, "cash.out.%d" % self.cash_starts)
        self.cash = subprocess.Popen(argv, cwd=folder, env=env, stdout=open(self.cash_out, "w"),
                                     stderr=subprocess.STDOUT)
        self.procs.append(self.cash)

    def last_record(self):
        rows = self.api("/admin/received")["data"]
        return rows[-1]["id"] if rows else 0

    def wait_cash_ready(self, after, timeout=300):
        """Until the terminal's first poll of the kitchen list (logged in,
        workers started) and a moment for its push subscription."""
        t = time.monotonic()
        while time.monotonic() - t < timeout:
            if self.cash.poll() is not None:
                sys.exit("cash ended at its start (%s):\n%s" % (self.cash.returncode, tail(self.cash_out)))
            try:
                if self.api("/admin/received?kind=list&path=/print/need/list&after=%d" % after)["data"]:
                    time.sleep(2)
                    return time.monotonic() - t
            except (OSError, ValueError):
                pass
            time.sleep(0.3)
        sys.exit("cash did not poll within %d s:\n%s" % (timeout, tail(self.cash_out)))

    def journal_printed(self):
        """Job ids the terminal's printed-jobs journal holds as printed and
        not confirmed (GroupIDs)."""
        ids = set()
        folder = self.cash_folder()
        for name in os.listdir(folder):
            if name.endswith("已打印未确认.log"):
                state = {}
                for line in open(os.path.join(folder, name), encoding="utf-8", errors="replace"):
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(e, list) and len(e) == 3:
                        try:
                            gid = json.loads(e[2]).get("GroupID", "")
                        except (ValueError, AttributeError):
                            m = re.search(r'"GroupID"\s*:\s*"([^"]+)"', e[2])
                            gid = m.group(1) if m else ""
                        state[gid] = e[0]
                ids |= {g for g, s in state.items() if s == "printed"}
        return ids

    def stop(self):
        # The terminal first (its orderly exit needs the world), then the rest.
        self.end(self.cash, wait=20)
        for p in reversed(self.procs):
            self.end(p, wait=10)


def tail(path, n=3000):
    try:
        return open(path, errors="replace").read()[-n:]
    except OSError:
        return ""


def web_engine_process():
    for p in ("/usr/lib/qt6/libexec/QtWebEngineProcess", "/usr/lib/x86_64-linux-gnu/qt6/libexec/QtWebEngineProcess"):
        if os.path.exists(p):
            return p
    return ""


def faketime_library():
    for d in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime", "/usr/lib/faketime"):
        p = os.path.join(d, "libfaketime.so.1")
        if os.path.exists(p):
            return p
    return ""


# ------------------------------------------------------------------ netns
def sh(*argv):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr.strip()))


def netns_possible():
    if os.getuid() != 0:
        return "not root: a network namespace needs CAP_SYS_ADMIN and CAP_NET_ADMIN"
    if not shutil.which("ip"):
        return "no `ip` (Debian package iproute2)"
    probe = "ktvprobe%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "`ip netns add` refused: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return ""


def netns_up():
    sh("ip", "netns", "add", NS)
    sh("ip", "link", "add", VETH_HOST, "type", "veth", "peer", "name", VETH_NS, "netns", NS)
    sh("ip", "addr", "add", NET_HOST + "/30", "dev", VETH_HOST)
    sh("ip", "link", "set", VETH_HOST, "up")
    sh("ip", "netns", "exec", NS, "ip", "addr", "add", NET_NS + "/30", "dev", VETH_NS)
    sh("ip", "netns", "exec", NS, "ip", "link", "set", VETH_NS, "up")
    sh("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")


def netns_down():
    subprocess.run(["ip", "link", "del", VETH_HOST], capture_output=True)
    subprocess.run(["ip", "netns", "del", NS], capture_output=True)


# ------------------------------------------------------------------ orders
class Burst:
    """Places `n` kitchen orders, `rate` a second, in a thread; an order the
    cloud cannot take (it is down) is tried again until it can."""

    def __init__(self, world, scenario, n, rate):
        self.world, self.scenario, self.n, self.rate = world, scenario, n, rate
        self.orders = []  # dicts: marker, gid, placed
        self.placed = threading.Event()
        self.hold = threading.Event()  # set: the burst waits (a fault is being set up)
        self.thread = threading.Thread(target=self.run, daemon=True)

    def marker(self, i):
        return "FS%d-%04d" % (self.scenario, i)

    def run(self):
        for i in range(1, self.n + 1):
            while self.hold.is_set():
                time.sleep(0.05)
            m = self.marker(i)
            # The order's own MT_ID: an order whose reply was lost (the
            # cloud went down meanwhile) is found, not placed twice.
            mt = "MT" + m
            while True:
                try:
                    r = self.world.api("/admin/order", {"billType": "01", "PFS_ID": PRINTER_ID, "MT_ID": mt,
                                                        "detail": {"RoomName": m}}, timeout=30)
                    if r.get("err") == "0":
                        self.orders.append({"marker": m, "gid": r["data"]["jobId"]["GroupID"], "placed": now(),
                                            "published": r["data"].get("published")})
                        break
                except (OSError, ValueError):
                    pass
                time.sleep(0.2)
                try:
                    found = [j for j in self.world.api("/admin/jobs")["data"] if j["jobId"].get("MT_ID") == mt]
                except (OSError, ValueError):
                    continue
                if found:
                    self.orders.append({"marker": m, "gid": found[0]["jobId"]["GroupID"], "placed": now(),
                                        "published": None})
                    break
            time.sleep(1.0 / self.rate)
        self.placed.set()

    def count(self):
        return len(self.orders)

    def wait_count(self, k):
        while self.count() < k and not self.placed.is_set():
            time.sleep(0.05)


def copies_in(text):
    """The complete copies of one printer job: (order marker, copy title)
    of each part that ends in a paper cut ("GS V"). A part the printer got
    without its cut (a job cut short) is no ticket."""
    out = []
    for part in re.split(r"^GS V[^\n]*$", text, flags=re.M)[:-1]:
        m = MARK.search(part)
        title = next((c for c in COPIES if "***** %s *****" % c in part), "?")
        if m:
            out.append((m.group(0), title))
    return out


def settle(world, burst, quiet, limit):
    """Waits until every order has both copies and is confirmed, or nothing
    new printed for `quiet` seconds, at most `limit` seconds."""
    t = time.monotonic()
    last_n = -1
    last_change = time.monotonic()
    while time.monotonic() - t < limit:
        with world.tlock:
            n = len(world.tickets)
        if n != last_n:
            last_n, last_change = n, time.monotonic()
        try:
            jobs = world.api("/admin/jobs")["data"]
            confirmed = {j["jobId"].get("GroupID") for j in jobs if j.get("confirmed")}
        except (OSError, ValueError):
            confirmed = set()
        tally = printed_by_marker(world)
        done = all(o["gid"] in confirmed and all(tally.get(o["marker"], {}).get(c, 0) >= 1 for c in COPIES)
                   for o in burst.orders)
        if done and time.monotonic() - last_change > 3:
            return
        if time.monotonic() - last_change > quiet:
            return
        time.sleep(0.5)


MARK = re.compile(r"FS\d-\d{4}")


def printed_by_marker(world):
    out = {}
    with world.tlock:
        for t, path, text in world.tickets:
            for m, c in copies_in(text):
                d = out.setdefault(m, {})
                d[c] = d.get(c, 0) + 1
                d.setdefault("times", []).append(t)
    return out


# ------------------------------------------------------------------ scenarios
def report(name, world, burst, returns, explain):
    """Tally of one scenario; `returns` are the times the faulty part came
    back; explain(marker, copy, times) gives the reason of a duplicate or None."""
    tally = printed_by_marker(world)
    jobs = {j["jobId"].get("GroupID"): j for j in world.api("/admin/jobs")["data"]}
    once = twice = lost = unexplained = 0
    reasons = {}
    lost_list, dup_list = [], []
    for o in burst.orders:
        d = tally.get(o["marker"], {})
        counts = [d.get(c, 0) for c in COPIES]
        if min(counts) == 0:
            lost += 1; lost_list.append("%s %s copies %s confirmed=%s" % (
                o["marker"], o["gid"], counts, jobs.get(o["gid"], {}).get("confirmed")))
        elif max(counts) == 1:
            once += 1
        else:
            twice += 1
            why = explain(o, d)
            if why is None:
                unexplained += 1; dup_list.append("%s copies %s" % (o["marker"], counts))
            else:
                reasons[why] = reasons.get(why, 0) + 1
    confirmed = sum(1 for o in burst.orders if jobs.get(o["gid"], {}).get("confirmed"))
    catch_up = []
    for r in returns:
        before = [o for o in burst.orders if o["placed"] < r]
        last = 0.0
        for o in before:
            ts = tally.get(o["marker"], {}).get("times", [])
            if ts:
                last = max(last, max(ts))
        catch_up.append(max(0.0, last - r) if before else 0.0)
    fig = {"scenario": name, "orders": len(burst.orders), "once": once, "twice": twice, "unexplained": unexplained,
           "lost": lost, "confirmed": confirmed, "catch_up": catch_up, "reasons": reasons}
    print("== %s: %d orders: printed exactly once %d, printed twice %d (unexplained %d), lost %d, confirmed %d"
          % (name, len(burst.orders), once, twice, unexplained, lost, confirmed))
    for why, n in reasons.items():
        print("   duplicate explained (%d): %s" % (n, why))
    for x in lost_list[:20]:
        print("   lost:", x)
    for x in dup_list[:20]:
        print("   unexplained duplicate:", x)
    print("   return -> last ticket of the orders placed before it: %s (goal 5 s)"
          % ", ".join("%.1f s" % c for c in catch_up))
    sys.stdout.flush()
    return fig


def scenario_broker(world, args, n):
    burst = Burst(world, 1, n, args.rate); burst.thread.start()
    down = 3 if args.ci else 10
    burst.wait_count(max(1, int(n * 0.4)))
    say("broker: SIGKILL")
    world.end(world.broker, signal.SIGKILL)
    time.sleep(down)
    world.start_broker()
    ret = now(); say("broker: back")
    burst.placed.wait()
    settle(world, burst, quiet=75, limit=150)
    return report("1 broker killed %d s" % down, world, burst, [ret], lambda o, d: None)


def scenario_cloud(world, args, n):
    burst = Burst(world, 2, n, args.rate); burst.thread.start()
    down = 5 if args.ci else 30
    returns = []
    burst.wait_count(max(1, int(n * 0.3)))
    say("cloud: SIGKILL for %d s" % down)
    world.end(world.cloud, signal.SIGKILL)
    time.sleep(down)
    world.start_cloud()
    returns.append(now()); say("cloud: back")
    burst.wait_count(max(1, int(n * 0.6)))
    # Scripted misbehaviour on the fetch and the confirmation, a few of each.
    bad = [{"kind": "raw", "status": 500, "body": "Internal Server Error"},
           {"kind": "raw", "status": 200, "body": "<html><body>gateway</body></html>"},
           {"kind": "error", "msg": "服务器繁忙，请稍后再试"},
           {"kind": "http401"}]
    replies = bad * (1 if args.ci else 2)
    if not args.ci:
        # One reply past the time-out on each path: each holds the worker
        # for the whole time-out.
        replies.append({"kind": "pass", "delayMs": (CASH_TIMEOUT + 5) * 1000})
    burst.hold.set()
    for path in ("/print/item", "/print/confirm"):
        world.api("/admin/script", {"path": path, "replies": replies})
    burst.hold.clear()
    say("cloud: scripted replies queued")
    t = time.monotonic()
    while world.api("/admin/script")["data"] and time.monotonic() - t < 300:
        time.sleep(0.2)
    if not args.ci:
        time.sleep(CASH_TIMEOUT + 5)  # the slow replies' own wait
    returns.append(now()); say("cloud: scripted replies used up")
    burst.placed.wait()
    settle(world, burst, quiet=75, limit=200)
    return report("2 cloud killed %d s, then 500/not JSON/msg/401%s" % (down, "" if args.ci else "/slow"),
                  world, burst, returns, lambda o, d: None)


def scenario_printer(world, args, n):
    # Orders keep coming through all three faults (80 s of them).
    burst = Burst(world, 3, n, args.rate if args.ci else min(args.rate, n / 80.0)); burst.thread.start()
    span = 3 if args.ci else 10
    returns, faults = [], []
    modes = ((0.2, "refuse"), (0.5, "never-read"), (0.8, "close-mid-job"))
    for frac, mode in modes:
        burst.wait_count(max(1, int(n * frac)))
        # The short run: each fault meets a printer that has caught up with
        # the last one (its few orders are placed at once).
        t = time.monotonic()
        while args.ci and time.monotonic() - t < 60:
            tally = printed_by_marker(world)
            if all(tally.get(o["marker"]) for o in list(burst.orders)[:-2]):
                break
            time.sleep(0.2)
        world.stop_printer()
        bad = None if mode == "refuse" else BadPrinter(world.printer_addr, 9100, mode)
        start = now(); say("printer:", mode)
        time.sleep(span)
        if bad:
            bad.close()
        world.start_printer()
        returns.append(now()); faults.append((start, now(), mode, bad)); say("printer: back")
    burst.placed.wait()
    settle(world, burst, quiet=75, limit=200)

    def explain(o, d):
        # A ticket whose copies straddle a printer failure is printed again
        # whole (a failed job is tried again from its first copy).
        ts = d.get("times", [])
        for start, end, mode, bad in faults:
            if any(start - 15 <= t <= end + 1 for t in ts):
                return "printer failed (%s) while the ticket was on its way; a failed ticket is printed again whole" % mode
        return None

    fig = report("3 printer %s, %d s each" % (" / ".join(m for _, m in modes), span), world, burst, returns,
                 explain)
    for start, end, mode, bad in faults:
        if bad and bad.mode == "close-mid-job":
            print("   close-mid-job server cut %d connections" % len(bad.taken))
        if bad and bad.mode == "never-read":
            print("   never-read server held %d connections" % len(bad.conns))
    return fig


def scenario_power(world, args, n):
    burst = Burst(world, 4, n, args.rate); burst.thread.start()
    rng = random.Random(args.seed)
    kills = 1 if args.ci else 3
    at = sorted(rng.uniform(0.15, 0.85) for _ in range(kills))
    returns, windows = [], []
    for frac in at:
        # At a seeded moment of the printing (not of the placing: the
        # restarts take longer than the burst).
        want = max(1, int(n * len(COPIES) * frac))
        t = time.monotonic()
        while sum(sum(v for k, v in d.items() if k != "times") for m, d in printed_by_marker(world).items()
                  if m.startswith("FS4-")) < want and time.monotonic() - t < 120:
            time.sleep(0.02)
        time.sleep(rng.uniform(0, 0.3))
        world.end(world.cash, signal.SIGKILL)
        killed = now(); say("cash: SIGKILL at order %d" % burst.count())
        # What was on paper, in the journal and confirmed at the moment of the cut.
        journal = world.journal_printed()
        confirmed = {j["jobId"].get("GroupID") for j in world.api("/admin/jobs")["data"] if j.get("confirmed")}
        time.sleep(2)
        mark = world.last_record()
        world.start_cash()
        returns.append(now()); windows.append((killed, journal, confirmed))
        took = world.wait_cash_ready(mark)
        say("cash: back, first poll %.1f s after the start" % took)
    burst.placed.wait()
    settle(world, burst, quiet=75, limit=200)

    def explain(o, d):
        # On paper before the cut, neither in the journal nor confirmed: the
        # cut fell between the printer taking the bytes and the journal line.
        ts = sorted(d.get("times", []))
        for killed, journal, confirmed in windows:
            if ts and ts[0] <= killed + 0.5 and o["gid"] not in journal and o["gid"] not in confirmed:
                return "cut between the paper and its journal line (not journaled, not confirmed at the cut)"
        return None

    return report("4 cash SIGKILL x%d (seed %d)" % (kills, args.seed), world, burst, returns, explain)


def scenario_network(world, args, n):
    burst = Burst(world, 5, n, args.rate); burst.thread.start()
    down = 60
    burst.wait_count(max(1, int(n * 0.4)))
    sh("ip", "link", "set", VETH_HOST, "down")
    say("network: link down for %d s" % down)
    time.sleep(down)
    sh("ip", "link", "set", VETH_HOST, "up")
    ret = now(); say("network: link up")
    burst.placed.wait()
    settle(world, burst, quiet=75, limit=200)
    return report("5 network cut %d s (netns)" % down, world, burst, [ret], lambda o, d: None)


def scenario_clock(world, args, n):
    burst = Burst(world, 6, n, args.rate); burst.thread.start()
    returns = []
    for frac, offset in ((0.33, "+3600"), (0.66, "+0")):
        burst.wait_count(max(1, int(n * frac)))
        open(world.faketime_file + ".new", "w").write(offset + "\n")
        os.replace(world.faketime_file + ".new", world.faketime_file)
        returns.append(now()); say("clock: cash's clock now %s s" % offset)
    burst.placed.wait()
    settle(world, burst, quiet=75, limit=200)
    return report("6 clock +1 h and back (libfaketime)", world, burst, returns, lambda o, d: None)


SCENARIOS = {1: scenario_broker, 2: scenario_cloud, 3: scenario_printer, 4: scenario_power, 5: scenario_network,
             6: scenario_clock}


def run_world(args, tmp, numbers, n, **kw):
    world = World(args.bin, tmp, **kw)
    relays = []
    figs = []
    try:
        world.start_broker()
        world.start_cloud()
        world.start_printer()
        if kw.get("netns"):
            netns_up()
            for port, to, to_port in ((world.cport, "127.0.0.1", world.cport),
                                      (world.mport, "127.0.0.1", world.mport),
                                      (9100, world.printer_addr, 9100)):
                relays.append(Relay(NET_HOST, port, to, to_port))
        mark = world.last_record()
        world.start_cash()
        took = world.wait_cash_ready(mark)
        say("cash ready in %.1f s (world in %s)" % (took, tmp))
        for k in numbers:
            figs.append(SCENARIOS[k](world, args, n))
    finally:
        world.stop()
        if kw.get("netns"):
            netns_down()
    return figs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--orders", type=int, default=200)
    ap.add_argument("--scenario", type=int, action="append", choices=sorted(SCENARIOS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rate", type=float, default=5.0, help="orders a second")
    ap.add_argument("--ci", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the world folders")
    args = ap.parse_args()
    args.bin = os.path.abspath(os.path.join(args.build, "bin"))
    for f in ("cash", "ktv-cloud", "ktv-printer-sim", "deployment.json"):
        if not os.path.exists(os.path.join(args.bin, f)):
            sys.exit("fault-suite: no %s in %s (build cash ktv-cloud ktv-printer-sim ktv-autoupdate)" % (f, args.bin))
    random.seed(args.seed)
    n = args.orders if not args.ci else min(args.orders, 6)
    wanted = args.scenario or ([1, 2, 3, 4] if args.ci else sorted(SCENARIOS))
    root = tempfile.mkdtemp(prefix="fault-suite-")
    figs, skipped = [], []

    def guarded(sig, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, guarded)
    try:
        shared = [k for k in wanted if k in (1, 2, 3, 4)]
        if args.ci and shared:
            figs += run_world(args, os.path.join(root, "ci"), shared, n)
        else:
            for k in shared:
                figs += run_world(args, os.path.join(root, "s%d" % k), [k], n)
        if 5 in wanted:
            why = netns_possible()
            if why:
                skipped.append("5 network: " + why); print("== 5 network: skipped:", why)
            else:
                figs += run_world(args, os.path.join(root, "s5"), [5], n, printer_host=NET_HOST, netns=True)
        if 6 in wanted:
            if not faketime_library():
                skipped.append("6 clock: libfaketime missing (Debian package faketime)")
                print("== 6 clock: skipped: libfaketime missing (apt-get install faketime)")
            else:
                figs += run_world(args, os.path.join(root, "s6"), [6], n, faketime=True)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print()
    print("%-52s %6s %6s %6s %6s %6s %9s  %s" % ("scenario", "orders", "once", "twice", "unexpl", "lost",
                                               "confirmed", "return->last ticket"))
    bad = 0
    for f in figs:
        print("%-52s %6d %6d %6d %6d %6d %9d  %s" % (f["scenario"][:52], f["orders"], f["once"], f["twice"],
                                                    f["unexplained"], f["lost"], f["confirmed"],
                                                    " ".join("%.1fs" % c for c in f["catch_up"])))
        bad += f["lost"] + f["unexplained"]
    for s in skipped:
        print("skipped:", s)
    failed = sum(1 for f in figs if f["lost"] or f["unexplained"])
    print("%d passed, %d failed" % (len(figs) - failed, failed))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
