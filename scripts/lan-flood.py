#!/usr/bin/env python3
"""Hostile peers against the LAN services of a real `cash` (the demo venue's
master cashier) and, per attack: VmRSS before, VmHWM after (the peak reset
before each attack), the sampled RSS peak, the CPU time of the main thread,
whether the program lived, and what came back.

    python3 scripts/lan-flood.py build/dev/bin [--as-limit BYTES] [--identity N]

Attacks, in this order (the cheap ones first, so that an attack that ends the
program leaves the others measured; a program that died is started again and
the line says so):
  relay      POST "/../admin/x" and "/%2e%2e/admin/x" to the relay; whether the
             replacement cloud saw a request outside its API base
  identity   N (2000) identity requests from one forged sender in 10 s; bytes
             the terminal received against bytes it answered
  slow       12 connections sending a byte every 2 s for 24 s while 8
             ordinary notices are tried, one every 3 s (answered within 10 s)
  idle       1500 idle connections from 30 loopback addresses; the program's
             open files before and while they are held
  body       a POST body of 1 GiB, streamed
  headers    40 MB of header lines on one request
  qr         a print notice of 1000 QR codes of size 2048 (about 47 KB) for the
             kitchen printer, whose port is a sink counting bytes

--as-limit sets `prlimit --pid <cash> --as=BYTES` once the program's page is
loaded (its web engine cannot start under a few GiB of address space); use
it where an attack may take gigabytes. Everything
runs on a loopback block of its own; the program, the replacement cloud and
mosquitto are started here and ended by their pids.
"""
import argparse, json, os, random, re, resource, select, shutil, signal, socket, subprocess, sys, tempfile, \
    threading, time, urllib.request

from floodfigures import free_port, main_cpu, status

ap = argparse.ArgumentParser()
ap.add_argument("bin")
ap.add_argument("--as-limit", type=int, default=0)
ap.add_argument("--identity", type=int, default=2000)
args = ap.parse_args()
BIN = os.path.abspath(args.bin)
MAC = "02:4B:54:56:00:01"
KITCHEN = "PFS002"  # the demo venue's kitchen printer, at host .3 of the venue
tmp = tempfile.mkdtemp(prefix="lanflood-")
block = "127.%d.%d" % (random.randint(64, 191), random.randint(0, 255))
term = block + ".1"
procs = []
TICK = os.sysconf("SC_CLK_TCK")

# 1500 idle connections and the sinks need more than the usual 1024 files.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def usual_files():
    # The programs started here keep the limit they would have had.
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_files(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


# ------------------------------------------------------------------ world
mport = free_port()
conf = os.path.join(tmp, "mosquitto.conf")
open(conf, "w").write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n" % mport)
procs.append(subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=usual_files))

fixture = open(os.path.join(BIN, "ktv-cloud-data", "fixtures", "demo-venue.json")).read()
fixture = re.sub(r'"127\.0\.0\.(\d+)"', lambda m: '"%s.%s"' % (block, m.group(1)), fixture)
open(os.path.join(tmp, "venue.json"), "w").write(fixture)
cloud = subprocess.Popen([os.path.join(BIN, "ktv-cloud"), "--port", "0", "--db", os.path.join(tmp, "cloud.db"),
                          "--env", "PROD", "--fixture", os.path.join(tmp, "venue.json"),
                          "--mqtt-host", "127.0.0.1", "--mqtt-port", str(mport)],
                         stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "cloud.err"), "w"), text=True,
                         preexec_fn=usual_files)
procs.append(cloud)
cport = None
while cport is None:
    line = cloud.stdout.readline()
    if not line:
        sys.exit("cloud did not start")
    if line.startswith("listening "):
        cport = int(line.split()[1])
threading.Thread(target=lambda: [None for _ in cloud.stdout], daemon=True).start()
capi = "http://127.0.0.1:%d" % cport


def cloud_get(path):
    return json.loads(urllib.request.urlopen(capi + path, timeout=30).read())


def last_record():
    rows = cloud_get("/admin/received")["data"]
    return rows[-1]["id"] if rows else 0


# The venue's printers: sinks that count what arrives on 9100.
printed = {}
plock = threading.Lock()


def sink(host):
    srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((block + "." + str(host), 9100)); srv.listen(16)
    printed[host] = [0, 0.0]  # bytes, time of the last byte

    def drain(c):
        with c:
            while True:
                try:
                    b = c.recv(1 << 20)
                except OSError:
                    return
                if not b:
                    return
                with plock:
                    printed[host][0] += len(b); printed[host][1] = time.monotonic()

    def serve():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=drain, args=(c,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


for h in (2, 3, 4):
    sink(h)

folder = os.path.join(tmp, "cash")
os.makedirs(folder)
for f in ("cash", "loading.gif"):
    os.link(os.path.join(BIN, f), os.path.join(folder, f))
shutil.copy(os.path.join(BIN, "ktv-autoupdate"), os.path.join(folder, "autoupdate"))
HTTP_PORT, UDP_PORT = free_port(), free_port(socket.SOCK_DGRAM)
dep = json.load(open(os.path.join(BIN, "deployment.json")))
dep.update({"loginServer": capi, "updaterArchiveUrl": capi + "/static/autoupdate.7z",
            "sequencerWebAppUrl": capi + "/shixuqi/v1/dist/index.html", "mqttHost": "127.0.0.1",
            "mqttPort": mport, "deviceMacOverride": MAC, "instanceSuffix": "-lanflood-%d" % os.getpid(),
            "unattendedMsgbox": True, "deviceIpOverride": term, "lanUdpPort": UDP_PORT,
            "lanHttpPort": HTTP_PORT, "broadcastAddress": block + ".255", "shutdownCommand": "/bin/true"})
json.dump(dep, open(os.path.join(folder, "deployment.json"), "w"), indent=2)
IDENTITY = dep["lanIdentity"]
env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
           QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run --disable-background-networking "
                                      "--disable-component-update --disable-sync")
# Chromium refuses its sandbox to root; anyone else keeps it.
if os.getuid() == 0:
    env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
cash = None
starts = 0


def start_cash():
    global cash, starts
    starts += 1
    argv = [os.path.join(folder, "cash")]
    out = open(os.path.join(folder, "cash.out.%d" % starts), "w")
    cash = subprocess.Popen(argv, cwd=folder, env=env, stdout=out, stderr=subprocess.STDOUT, preexec_fn=usual_files)
    procs.append(cash)
    t = time.monotonic()
    while "page loaded" not in open(out.name, errors="replace").read():
        if time.monotonic() - t > 240 or cash.poll() is not None or \
                "page load failed" in open(out.name, errors="replace").read():
            sys.exit("no page loaded; output:\n" + open(out.name, errors="replace").read()[-3000:])
        time.sleep(0.5)
    # Logged in and its page ready: the demo page says so in the cloud's page log.
    while not any('"ready"' in json.dumps(r["body"]) for r in
                  cloud_get("/admin/received?kind=pagelog&path=" + MAC)["data"]):
        if time.monotonic() - t > 300:
            sys.exit("the page never said it was ready")
        time.sleep(0.5)
    time.sleep(3)
    limit = ""
    if args.as_limit:
        # On the running program alone (prlimit --pid): its web engine
        # reserves more address space than this while it starts.
        subprocess.run(["prlimit", "--pid", str(cash.pid), "--as=%d" % args.as_limit], check=True)
        limit = ", address space limited to %d bytes (prlimit --pid)" % args.as_limit
    print("cash pid %d (start %d), VmSize %d KiB, VmRSS %d KiB%s" % (
        cash.pid, starts, status(cash.pid, "VmSize"), status(cash.pid, "VmRSS"), limit))
    sys.stdout.flush()


# ------------------------------------------------------------------ raw HTTP
def connect(src=None, timeout=10):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if src:
        s.bind((src, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", HTTP_PORT))
    return s


def post(path, body, extra=""):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%sContent-Length: %d\r\n\r\n"
            % (path, extra, len(body))).encode() + body


def read_answer(s, deadline):
    got = b""
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            b = s.recv(65536)
        except socket.timeout:
            break
        except OSError:
            break
        if not b:
            break
        got += b
    return got


def code(answer):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
    return int(m.group(1)) if m else None


def exchange(request, wait=60):
    """Sends the request (bytes, or a generator of chunks) while a reader
    collects the answer; returns (status, bytes sent, answer head, seconds)."""
    s = connect(timeout=wait)
    answer = [b""]
    t0 = time.monotonic()

    def reader():
        answer[0] = read_answer(s, t0 + wait)

    r = threading.Thread(target=reader, daemon=True); r.start()
    sent = 0
    try:
        for chunk in ([request] if isinstance(request, bytes) else request):
            s.sendall(chunk)
            sent += len(chunk)
            if not r.is_alive():
                break
    except OSError:
        pass
    r.join(max(0, t0 + wait - time.monotonic()))
    s.close()
    return code(answer[0]), sent, answer[0][:160], time.monotonic() - t0


# ------------------------------------------------------------------ measure
def attack(name, run):
    if cash.poll() is not None:
        start_cash()
    pid = cash.pid
    try:
        open("/proc/%d/clear_refs" % pid, "w").write("5")  # VmHWM starts again from VmRSS
    except OSError:
        pass
    rss0 = status(pid, "VmRSS"); cpu0 = main_cpu(pid)
    peak = [rss0]; stop = threading.Event()

    def sampler():
        while not stop.is_set():
            peak[0] = max(peak[0], status(pid, "VmRSS")); time.sleep(0.05)

    threading.Thread(target=sampler, daemon=True).start()
    t0 = time.monotonic()
    try:
        outcome = run(pid)
    except Exception as e:  # the attack itself failed: say so and go on
        outcome = "attack failed: %r" % e
    stop.set()
    time.sleep(0.1)
    alive = cash.poll() is None
    cpu1 = main_cpu(pid)
    print("%-8s VmRSS before %7d KiB  VmHWM after %7d KiB  sampled peak %7d KiB  main-thread CPU %6s ms  "
          "%5.1f s  alive %s%s\n         %s" % (
              name, rss0, status(pid, "VmHWM"), peak[0],
              (cpu1 - cpu0) * 1000 // TICK if alive else "?", time.monotonic() - t0, alive,
              "" if alive else " (exit %s)" % cash.returncode, outcome))
    sys.stdout.flush()


def relay(pid):
    before = last_record()
    out = []
    for target in ("/../admin/x", "/%2e%2e/admin/x"):
        st, _, answer, _ = exchange(post(target, b"{}"), 30)
        out.append("%s -> %s %r" % (target, st, answer.split(b"\r\n\r\n", 1)[-1][:100]))
    time.sleep(1)
    rows = [r for r in cloud_get("/admin/received?after=%d" % before)["data"] if r["kind"] != "pagelog"]
    outside = [r for r in rows if r["kind"] == "outside"]
    escaped = [r for r in rows if "admin/x" in r["path"]]
    return "%s;\n         cloud: kind outside %s, paths with admin/x %s, all it recorded meanwhile %s" % (
        ", ".join(out), [r["path"] for r in outside],
        [(r["kind"], r["path"], "token" if r["headers"].get("Authorization") else "") for r in escaped],
        [(r["kind"], r["path"]) for r in rows])


def identity(pid):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.bind((block + ".60", UDP_PORT))  # answers come to the sender's address on the identity port
    u.setblocking(False)
    request = json.dumps({"identity": IDENTITY, "type": 1}, separators=(",", ":")).encode()
    n, seconds = args.identity, 10.0
    got = [0, 0]

    def drain():
        while True:
            try:
                b = u.recv(65536)
            except BlockingIOError:
                return
            got[0] += 1; got[1] += len(b)

    t0 = time.monotonic()
    for i in range(n):
        u.sendto(request, (term, UDP_PORT))
        drain()
        lag = t0 + (i + 1) * seconds / n - time.monotonic()
        if lag > 0:
            time.sleep(lag)
    end = time.monotonic() + 2
    while time.monotonic() < end:
        drain(); time.sleep(0.05)
    u.close()
    return "sent %d requests (%d bytes) from %s.60 in %.0f s; answers %d (%d bytes): %.2fx the bytes received" % (
        n, n * len(request), block, seconds, got[0], got[1], got[1] / (n * len(request)))


def slow(pid):
    request = post("/quvexHttpNotice", b"{}")
    conns = []
    for i in range(12):  # three hosts, four each
        try:
            conns.append(connect(block + ".%d" % (50 + i // 4)))
        except OSError:
            pass
    closed = {}
    stop = threading.Event()
    t0 = time.monotonic()

    def dribble():
        i = 0
        while not stop.is_set() and i < len(request):
            for k, c in enumerate(conns):
                if k in closed:
                    continue
                try:
                    c.send(request[i:i + 1])
                    # Nothing to read while the program waits for more; an
                    # answer (a refusal) or the end of the stream: it let go.
                    c.recv(4096, socket.MSG_DONTWAIT)
                    closed[k] = time.monotonic() - t0
                except BlockingIOError:
                    pass
                except OSError:
                    closed[k] = time.monotonic() - t0
            i += 1
            stop.wait(2)

    d = threading.Thread(target=dribble, daemon=True); d.start()
    answered = []

    def ordinary(k):
        time.sleep(3 * k)
        t = time.monotonic()
        try:
            s = connect(block + ".20")
            s.sendall(request)
            a = read_answer(s, t + 10)
            s.close()
            if code(a) == 200:
                answered.append(round(time.monotonic() - t, 2))
        except OSError:
            pass

    ts = [threading.Thread(target=ordinary, args=(k,), daemon=True) for k in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    stop.wait(max(0, t0 + 24 - time.monotonic()))
    stop.set(); d.join()
    for c in conns:
        c.close()
    return "ordinary answered within 10 s: %d/8 (seconds %s); slow connections %d opened, closed by the program: %d " \
           "(at %s s)" % (len(answered), sorted(answered), len(conns), len(closed),
                          sorted(round(v, 1) for v in closed.values()))


def idle(pid):
    files0 = open_files(pid)
    socks, failed = [], 0
    for host in range(30):
        for i in range(50):
            s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((block + ".%d" % (100 + host), 0)); s.setblocking(False)
            s.connect_ex(("127.0.0.1", HTTP_PORT))
            socks.append(s)
    # Established or not, within 10 s.
    # (poll: the descriptors go past select's 1024)
    pending = {s.fileno(): s for s in socks}; deadline = time.monotonic() + 10
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLOUT)
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(500):
            poller.unregister(fd)
            pending.pop(fd, None)
    pending = set(pending.values())
    ok = [s for s in socks if s not in pending and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0]
    failed = len(socks) - len(ok)
    files = []
    answers = {}
    held = {}
    t0 = time.monotonic()
    # Connections the program's listen queue could not take wait for the
    # system's SYN-ACK retries (up to about 30 s) before it sees them.
    while time.monotonic() - t0 < 30:
        if time.monotonic() - t0 < 8:
            files.append(open_files(pid))
        for s in ok:
            if s in answers:
                continue
            try:
                answers[s] = s.recv(4096)
            except BlockingIOError:
                pass
            except OSError:
                answers[s] = b""
        for mark in (8, 30):
            if mark not in held and time.monotonic() - t0 >= mark - 0.5:
                held[mark] = (sum(1 for b in answers.values() if code(b) == 503), len(ok) - len(answers))
        time.sleep(0.5)
    held.setdefault(30, (sum(1 for b in answers.values() if code(b) == 503), len(ok) - len(answers)))
    other = sum(1 for b in answers.values() if code(b) != 503)
    for s in socks:
        s.close()
    time.sleep(3)
    return "open files before %d, while held (first 8 s) %d..%d, after %d; of 1500: %d connected (%d not within " \
           "10 s); by 8 s: %d answered 503, %d neither answered nor closed; by 30 s: %d answered 503, %d closed " \
           "without an answer, %d neither" % (files0, min(files), max(files), open_files(pid), len(ok), failed,
                                              held[8][0], held[8][1], held[30][0], other, held[30][1])


def body(pid):
    size = 1 << 30
    head = ("POST /quvexHttpNotice/print HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Length: %d\r\n\r\n" % size).encode()
    chunk = b"x" * (1 << 20)

    def chunks():
        yield head
        for _ in range(size >> 20):
            yield chunk

    st, sent, ans, secs = exchange(chunks(), 120)
    return "status %s after %.1f s, %d of %d body bytes sent; answer %r" % (st, secs, sent - len(head), size, ans[:100])


def headers(pid):
    lines = b"".join(b"X-Pad-%d: 0123456789012345678901234567890123456789\r\n" % i for i in range(800000))
    head = b"POST /quvexHttpNotice HTTP/1.1\r\nHost: 127.0.0.1\r\n"

    def chunks():
        yield head
        for i in range(0, len(lines), 1 << 20):
            yield lines[i:i + (1 << 20)]
        yield b"Content-Length: 2\r\n\r\n{}"

    st, sent, ans, secs = exchange(chunks(), 120)
    return "status %s after %.1f s, %d of %d header bytes sent; answer %r" % (
        st, secs, sent, len(head) + len(lines) + 25, ans[:100])


def qr(pid):
    content = [{"flag": "qrCode", "value": "x", "size": "2048"} for _ in range(1000)]
    b = json.dumps({"PFS_ID": KITCHEN, "content": content}, separators=(",", ":")).encode()
    with plock:
        before = printed[3][0]
    st, _, ans, secs = exchange(post("/quvexHttpNotice/print", b), 60)
    # Whatever the answer, the printer gets what was queued: wait for its port to be quiet.
    t0 = time.monotonic()
    while True:
        time.sleep(1)
        with plock:
            n, last = printed[3][0] - before, printed[3][1]
        quiet = time.monotonic() - max(last, t0)
        if (n and quiet > 5) or (not n and time.monotonic() - t0 > 180) or time.monotonic() - t0 > 400 \
                or cash.poll() is not None:
            break
    return "notice of %d bytes: status %s in %.1f s (answer %r); bytes to the kitchen printer: %d (last %.0f s " \
           "after the answer)" % (len(b), st, secs, ans[-80:], n, (last - t0) if n else 0)


try:
    start_cash()
    for name, run in (("relay", relay), ("identity", identity), ("slow", slow), ("idle", idle),
                      ("body", body), ("headers", headers), ("qr", qr)):
        attack(name, run)
    if cash.poll() is None:
        st, _, ans, _ = exchange(post("/quvexHttpNotice", b"{}"), 10)
        print("afterwards an ordinary notice: status %s %r; program starts: %d" % (st, ans[-20:], starts))
    log = ""
    for name in os.listdir(folder):
        if re.match(r"\d{4}-\d\d-\d\d\.txt$", name):
            log += open(os.path.join(folder, name), "rb").read().decode("gbk", "replace")
    print("daily-log refusal lines:", sorted(set(re.sub(r"^.*?(输入超出限制: [^:(（]*).*$", r"\1", l)
                                                 for l in log.splitlines() if "输入超出限制" in l)))
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in reversed(procs):
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)
