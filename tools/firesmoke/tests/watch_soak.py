"""By-hand measurement of `firesmoke watch` (not a CTest test): N cameras served by
ffmpeg over UDP on 127.0.0.1 (half the synthetic fire clip, half the quiet room,
looped, scaled to WIDTHxHEIGHT), a mosquitto broker and a subscriber, for a given
time. Prints the watch process's CPU use and resident memory over time, each
camera's analysed rate and oldest frame, and the alarm latency (first confirmed
detection to the subscriber's receipt) of every alarm start.

  python3 watch_soak.py FIRESMOKE_EXE CLIPS_DIR [--cameras 8] [--seconds 600] [--size 640x480]
"""
import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import tempfile
import time

# Run as a script, its own folder is the first entry of the module path.
from watch_loopback_test import HOST, MOSQUITTO, Lines, free_port, wait_until


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("clips")
    parser.add_argument("--cameras", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--fps", type=float, default=5)
    args = parser.parse_args()
    width, height = args.size.split("x")
    work = tempfile.mkdtemp(prefix="watch-soak-")
    children = []

    def start(cmd, **kw):
        p = subprocess.Popen(cmd, start_new_session=True, stdin=subprocess.DEVNULL, **kw)
        children.append(p)
        return p

    try:
        mqtt_port = free_port()
        with open(f"{work}/m.conf", "w") as f:
            f.write(f"listener {mqtt_port} {HOST}\nallow_anonymous true\n")
        start([MOSQUITTO, "-c", f"{work}/m.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        sub = start(["mosquitto_sub", "-h", HOST, "-p", str(mqtt_port), "-q", "1", "-t", "firesmoke/+/alarm",
                     "-F", "%U %p"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        received = Lines(sub.stdout)
        cameras = []
        senders = []
        for i in range(args.cameras):
            port = free_port(socket.SOCK_DGRAM)
            clip = "fire.avi" if i % 2 == 0 else "quiet.avi"
            senders.append(start(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                  "-i", os.path.join(args.clips, clip), "-vf", f"scale={width}:{height}",
                                  "-an", "-c:v", "mpeg2video", "-q:v", "4", "-f", "mpegts",
                                  f"udp://{HOST}:{port}?pkt_size=1316"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            cameras.append(f"  - id: cam{i}\n    url: udp://{HOST}:{port}\n")
        with open(f"{work}/watch.yaml", "w") as f:
            f.write(f"fps: {args.fps}\nquiet_seconds: 2\nsnapshots: {work}/snapshots\n"
                    f"mqtt: {{host: {HOST}, port: {mqtt_port}}}\ncameras:\n" + "".join(cameras))
        watch = start([args.exe, "watch", f"{work}/watch.yaml"], stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE)
        started = time.monotonic()
        out, err = Lines(watch.stdout), Lines(watch.stderr)
        wait_until(lambda: sum('"health":"live"' in line for line in out.snapshot()) >= args.cameras, 60)
        time.sleep(5)  # warm-up: every camera's detector state exists
        began, cpu0 = time.monotonic(), cpu_seconds(watch.pid)
        senders_cpu0 = sum(cpu_seconds(s.pid) for s in senders)
        samples = [(0.0, rss_mb(watch.pid))]
        while time.monotonic() - began < args.seconds:
            time.sleep(min(30.0, args.seconds / 10))
            samples.append((time.monotonic() - began, rss_mb(watch.pid)))
        elapsed = time.monotonic() - began
        cpu = (cpu_seconds(watch.pid) - cpu0) / elapsed * 100
        senders_cpu = (sum(cpu_seconds(s.pid) for s in senders) - senders_cpu0) / elapsed * 100
        total = time.monotonic() - started  # analysis runs from the start, frames come once live
        watch.send_signal(signal.SIGINT)
        watch.wait(timeout=30)
        time.sleep(0.5)
        print(f"{args.cameras} cameras {args.size} at 25 fps, analysed at {args.fps} per second, "
              f"{elapsed:.0f} s")
        print(f"watch CPU {cpu:.0f}% of one core (machine: {os.cpu_count()} cores); "
              f"ffmpeg senders {senders_cpu:.0f}%")
        print("resident memory (MB) over time: " + ", ".join(f"{t:.0f}s {m:.1f}" for t, m in samples))
        summary = next((line for line in err.snapshot() if line.startswith("stopped;")), "")
        for part in summary.split("; ")[1:]:
            m = re.match(r"(\S+): (\d+) frames analysed, (\d+) skipped, frame age at most (\d+) ms", part)
            if m:
                print(f"  {m.group(1)}: {int(m.group(2)) / total:.2f} frames/s analysed (of {args.fps}; "
                      f"over the whole run, connecting included), oldest frame {m.group(4)} ms")
        starts = {}
        for line in out.snapshot():
            if '"alarm_start"' in line:
                event = json.loads(line)
                starts[line] = event["detected_unix_s"]
        latencies = []
        for line in received.snapshot():
            stamp, payload = line.split(" ", 1)
            if payload in starts:
                latencies.append((float(stamp) - starts[payload]) * 1000)
        if latencies:
            print(f"alarm latency over {len(latencies)} alarm starts (of {len(starts)}): median "
                  f"{statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms")
        print("\n".join(line for line in err.snapshot()
                        if "mqtt" in line or "stalled" in line or "failed" in line))
    finally:
        for p in children:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


if __name__ == "__main__":
    main()
