#!/usr/bin/env python3
"""Floods the YinChuang ports of a real `cash` (the demo venue's master
cashier with the YinChuang link on) and reports, per flood: VmRSS before and
at its peak, VmHWM, the calls that reached the drink interface in 20 s (and
how many carried the bearer token), the CPU time of the main thread and
whether the program lived; then whether a box's ordinary room-state report is
still confirmed, and the daily log's refusal lines.

    python3 scripts/yinchuang-flood.py build/dev/bin [count16k] [count1k]

Floods: count16k (20000) distinct datagrams of 16 KiB on the drink port over
10 s, then count1k (3000) distinct ones of 1 KiB on the service port over 3 s.
Everything runs on a loopback block of its own; the program, the replacement
cloud and mosquitto are started here and ended by their pids. The drink
interface is a small server in this script, which answers some hundreds of
calls a second, so it caps what an unpaced link can forward.
"""
import http.server, json, os, random, re, shutil, signal, socket, subprocess, sys, tempfile, threading, time, urllib.request

from floodfigures import free_port, main_cpu, status

BIN = os.path.abspath(sys.argv[1])
N16 = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
N1 = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
MAC = "02:4B:54:56:00:01"
tmp = tempfile.mkdtemp(prefix="ycflood-")
block = "127.%d.%d" % (random.randint(64, 191), random.randint(0, 255))
term = block + ".1"
procs = []


def udp_bound(ip, port):
    a = socket.inet_aton(ip)[::-1].hex().upper()
    want = "%s:%04X" % (a, port)
    return want in open("/proc/net/udp").read()


# broker
mport = free_port()
conf = os.path.join(tmp, "mosquitto.conf")
open(conf, "w").write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n" % mport)
procs.append(subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

# cloud on the demo venue, its LAN addresses moved into this block
fixture = open(os.path.join(BIN, "ktv-cloud-data", "fixtures", "demo-venue.json")).read()
fixture = re.sub(r'"127\.0\.0\.(\d+)"', lambda m: '"%s.%s"' % (block, m.group(1)), fixture)
open(os.path.join(tmp, "venue.json"), "w").write(fixture)
cloud = subprocess.Popen([os.path.join(BIN, "ktv-cloud"), "--port", "0", "--db", os.path.join(tmp, "cloud.db"),
                          "--env", "PROD", "--fixture", os.path.join(tmp, "venue.json"),
                          "--mqtt-host", "127.0.0.1", "--mqtt-port", str(mport)],
                         stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "cloud.err"), "w"), text=True)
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


def cloud_req(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    r = urllib.request.urlopen(urllib.request.Request(capi + path, data=data, method="GET" if data is None else "POST"),
                               timeout=30)
    return json.loads(r.read())


cloud_req("/admin/songsystem", {"CSF_YinChuangDianDan": "1"})

# drink interface: counts the forwarding calls and whether they carried the token
forwards = []
lock = threading.Lock()


class Drink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        with lock:
            forwards.append((time.monotonic(), self.headers.get("Authorization", "").startswith("Bearer "), n))
        body = b'{"err":"0","msg":""}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


class DrinkServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a call cut short when the program stops


drink = DrinkServer(("127.0.0.1", 0), Drink)
threading.Thread(target=drink.serve_forever, daemon=True).start()

# the terminal's folder
folder = os.path.join(tmp, "cash")
os.makedirs(folder)
for f in ("cash", "loading.gif"):
    os.link(os.path.join(BIN, f), os.path.join(folder, f))
shutil.copy(os.path.join(BIN, "ktv-autoupdate"), os.path.join(folder, "autoupdate"))
dep = json.load(open(os.path.join(BIN, "deployment.json")))
dep.update({"loginServer": capi, "updaterArchiveUrl": capi + "/static/autoupdate.7z",
            "sequencerWebAppUrl": capi + "/shixuqi/v1/dist/index.html", "mqttHost": "127.0.0.1",
            "mqttPort": mport, "deviceMacOverride": MAC, "instanceSuffix": "-flood-%d" % os.getpid(),
            "unattendedMsgbox": True, "deviceIpOverride": term, "lanUdpPort": free_port(),
            "lanHttpPort": free_port(), "broadcastAddress": block + ".255", "shutdownCommand": "/bin/true"})
json.dump(dep, open(os.path.join(folder, "deployment.json"), "w"), indent=2)
open(os.path.join(folder, "Sysconf.ini"), "wb").write(
    ("[调试]\r\n音创酒水接口地址=http://127.0.0.1:%d\r\n" % drink.server_address[1]).encode("gbk"))
env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
           QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run --disable-background-networking "
                                      "--disable-component-update --disable-sync")
# Chromium refuses its sandbox to root; anyone else keeps it.
if os.getuid() == 0:
    env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
cash = subprocess.Popen([os.path.join(folder, "cash")], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                        stderr=open(os.path.join(folder, "cash.err"), "w"))
procs.append(cash)
pid = cash.pid
t = time.monotonic()
while not (udp_bound(term, 7600) and udp_bound(term, 7912)):
    if time.monotonic() - t > 240 or cash.poll() is not None:
        sys.exit("the YinChuang ports never opened")
    time.sleep(0.2)
time.sleep(3)
print("block", block, "cash pid", pid)

peak = [0]
stop_sampler = threading.Event()


def sampler():
    while not stop_sampler.is_set():
        peak[0] = max(peak[0], status(pid, "VmRSS"))
        time.sleep(0.05)


threading.Thread(target=sampler, daemon=True).start()
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.bind((block + ".30", 0))


def flood(count, size, port, prefix, seconds):
    start = time.monotonic()
    for i in range(count):
        text = ("%s %d " % (prefix, i)).encode().ljust(size, b"x")
        sender.sendto(text, (term, port))
        # an even pace: count datagrams over `seconds`
        lag = start + (i + 1) * seconds / count - time.monotonic()
        if lag > 0:
            time.sleep(lag)
    return start


def phase(name, count, size, port, prefix, seconds, observe):
    with lock:
        before_n = len(forwards)
    rss0 = status(pid, "VmRSS"); hwm0 = status(pid, "VmHWM"); cpu0 = main_cpu(pid)
    peak[0] = rss0
    start = flood(count, size, port, prefix, seconds)
    time.sleep(max(0, start + observe - time.monotonic()))
    with lock:
        got = [f for f in forwards[before_n:] if f[0] <= start + observe]
    cpu1 = main_cpu(pid)
    print("%-34s sent %6d  VmRSS %6d -> peak %6d KiB (+%d)  VmHWM %6d -> %6d KiB  forwarded in %ds: %6d "
          "(with token %d)  main-thread CPU %d ms  alive %s" % (
              name, count, rss0, peak[0], peak[0] - rss0, hwm0, status(pid, "VmHWM"), observe, len(got),
              sum(1 for f in got if f[1]), (cpu1 - cpu0) * 1000 // os.sysconf("SC_CLK_TCK"), cash.poll() is None))


try:
    phase("20000 x 16 KiB distinct on 7600" if N16 == 20000 else "%d x 16 KiB on 7600" % N16,
          N16, 16384, 7600, "FLOOD", 10, 20)
    phase("%d x 1 KiB distinct on 7912" % N1, N1, 1024, 7912, "CALL", 3, 20)
    # an ordinary state report from a box
    last = cloud_req("/admin/received?path=/front/room/openFlag/confirm")["data"]
    after = last[-1]["id"] if last else 0
    box = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    box.bind((block + ".21", 0))
    box.sendto(b"KONE#ROOM#101#ON", (term, 7000))
    ok = False
    for _ in range(100):
        rows = cloud_req("/admin/received?path=/front/room/openFlag/confirm&after=%d" % after)["data"]
        if any(r["body"].get("R_IP") == block + ".21" for r in rows):
            ok = True
            break
        time.sleep(0.1)
    print("ordinary state report confirmed:", ok, " alive:", cash.poll() is None)
    log = ""
    for name in os.listdir(folder):
        if re.match(r"\d{4}-\d\d-\d\d\.txt$", name):
            log += open(os.path.join(folder, name), "rb").read().decode("gbk", "replace")
    print("daily-log refusal lines:", [l for l in log.splitlines() if "输入超出限制" in l])
finally:
    stop_sampler.set()
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in reversed(procs):
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
    drink.shutdown()
    shutil.rmtree(tmp, ignore_errors=True)
