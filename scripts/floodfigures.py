"""What the flood scripts (lan-flood.py, yinchuang-flood.py) read about the
process they flood, and the free ports they start their world on."""
import socket


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def status(pid, field):
    """A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unreadable."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def main_cpu(pid):
    """utime + stime of the main thread, in clock ticks; -1 when unreadable."""
    try:
        f = open("/proc/%d/task/%d/stat" % (pid, pid)).read().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])
    except OSError:
        return -1
