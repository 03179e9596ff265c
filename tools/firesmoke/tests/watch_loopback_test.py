"""Loopback tests of `firesmoke watch` with real parts: streams served by ffmpeg,
Debian's mosquitto broker and mosquitto_sub, a webhook receiver, all on 127.0.0.1
and free ports. Every child process is killed at the end of its test, also on failure.

Environment: FIRESMOKE_EXE (the firesmoke program), FIRESMOKE_CLIPS (the folder
firesmoke_make_clips wrote: fire.avi, quiet.avi), FIRESMOKE_WORK (a scratch folder),
FIRESMOKE_SANITIZED=1 when the program is built with a sanitizer (resident memory
then grows with the sanitizer's own bookkeeping and is not checked).
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

EXE = os.environ.get("FIRESMOKE_EXE", "firesmoke")
CLIPS = os.environ.get("FIRESMOKE_CLIPS", ".")
WORK = os.environ.get("FIRESMOKE_WORK", tempfile.gettempdir())
SANITIZED = os.environ.get("FIRESMOKE_SANITIZED", "0") == "1"
HOST = "127.0.0.1"
# Debian installs the broker in /usr/sbin, which is not on every user's PATH.
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Lines:
    """Collects the lines of a pipe in a thread, with their arrival times."""

    def __init__(self, pipe, binary=False):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(pipe, binary), daemon=True)
        self.thread.start()

    def _read(self, pipe, binary):
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.lines.append(line)

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def text(self):
        return "\n".join(self.snapshot())


class LoopbackCase(unittest.TestCase):
    """Starts children in their own process groups and kills them all at cleanup."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.id().split(".")[-1] + "-", dir=WORK)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start(self, args, **kwargs):
        proc = subprocess.Popen(args, start_new_session=True, stdin=subprocess.DEVNULL, **kwargs)

        def kill():
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=10)
            for pipe in (proc.stdout, proc.stderr):
                if pipe is not None:
                    pipe.close()

        self.addCleanup(kill)
        return proc

    # ---- parts

    def ffmpeg_udp(self, port, source_args):
        """Serves a stream as MPEG-TS over UDP to 127.0.0.1:port, in real time."""
        return self.start(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", *source_args,
                           "-an", "-c:v", "mpeg2video", "-q:v", "4", "-f", "mpegts",
                           f"udp://{HOST}:{port}?pkt_size=1316"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def clip_udp(self, port, clip):
        return self.ffmpeg_udp(port, ["-stream_loop", "-1", "-i", os.path.join(CLIPS, clip)])

    def broker(self, port, persistence=False):
        conf = os.path.join(self.dir, f"mosquitto-{port}.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} {HOST}\nallow_anonymous true\n")
            if persistence:
                # mosquitto started as root runs as the user mosquitto: give it a folder it may write.
                store = os.path.join(self.dir, "store")
                os.makedirs(store, exist_ok=True)
                os.chmod(self.dir, 0o711)
                os.chmod(store, 0o777)
                f.write(f"persistence true\npersistence_location {store}/\n")
        proc = self.start([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def accepting():
            try:
                with socket.create_connection((HOST, port), timeout=0.2):
                    return True
            except OSError:
                return False

        self.assertTrue(wait_until(accepting, 10), "mosquitto did not start")
        return proc

    def subscriber(self, port, topics=("firesmoke/#",), client_id=None):
        """mosquitto_sub printing 'receipt-time retained topic hex-payload'; returns
        (process, lines) once a probe message has come through."""
        args = ["mosquitto_sub", "-h", HOST, "-p", str(port), "-q", "1", "-F", "%U %r %t %x"]
        if client_id:
            args += ["-c", "-i", client_id]
        for topic in list(topics) + ["firesmoke-probe"]:
            args += ["-t", topic]
        proc = self.start(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = Lines(proc.stdout)

        def probed():
            subprocess.run(["mosquitto_pub", "-h", HOST, "-p", str(port), "-q", "1", "-t", "firesmoke-probe",
                            "-m", "probe"], check=False, timeout=5)
            return wait_until(lambda: any(" firesmoke-probe " in line for line in lines.snapshot()), 0.5)

        self.assertTrue(wait_until(probed, 10, 0.1), "mosquitto_sub did not subscribe")
        return proc, lines

    @staticmethod
    def messages(lines):
        """[(receipt time, retained, topic, payload bytes)] of the firesmoke topics."""
        out = []
        for line in lines.snapshot():
            parts = line.split(" ")
            if len(parts) == 4 and parts[2].startswith("firesmoke/"):
                out.append((float(parts[0]), parts[1] == "1", parts[2], bytes.fromhex(parts[3])))
        return out

    def watch(self, config):
        path = os.path.join(self.dir, "watch.yaml")
        with open(path, "w") as f:
            f.write(config)
        proc = self.start([EXE, "watch", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.readers = (Lines(proc.stdout), Lines(proc.stderr))
        return (proc, *proc.readers)

    @staticmethod
    def events(stdout, **match):
        found = []
        for line in stdout.snapshot():
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                continue
            if all(event.get(k) == v for k, v in match.items()):
                found.append(event)
        return found

    def stop(self, proc, stderr, sig=signal.SIGINT, timeout=20):
        proc.send_signal(sig)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"watch did not end within {timeout} s of {sig!r}:\n{stderr.text()}")
        for reader in proc.readers:  # the pipes end with the program: take the last lines
            reader.thread.join(timeout=10)
        return rc


class Alarms(LoopbackCase):
    def test_alarm_reaches_mqtt_and_webhook_with_snapshot_within_a_second(self):
        received = []

        class Hook(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                received.append((self.headers.get("Content-Type"), json.loads(body)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        hook = http.server.HTTPServer((HOST, 0), Hook)
        threading.Thread(target=hook.serve_forever, daemon=True).start()
        self.addCleanup(hook.server_close)
        self.addCleanup(hook.shutdown)

        mqtt_port = free_port()
        self.broker(mqtt_port)
        _, sub = self.subscriber(mqtt_port)
        fire_port, quiet_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        self.clip_udp(fire_port, "fire.avi")
        self.clip_udp(quiet_port, "quiet.avi")
        snapshots = os.path.join(self.dir, "snapshots")
        proc, out, err = self.watch(f"""
snapshots: {snapshots}
mqtt: {{host: {HOST}, port: {mqtt_port}}}
webhook: {{url: "http://{HOST}:{hook.server_port}/alarm"}}
cameras:
  - id: kitchen
    url: udp://{HOST}:{fire_port}
  - id: hall
    url: udp://{HOST}:{quiet_port}
""")
        self.assertTrue(wait_until(lambda: self.events(out, event="alarm_start"), 30),
                        f"no alarm:\n{err.text()}")
        start = self.events(out, event="alarm_start")[0]
        self.assertEqual(start["camera"], "kitchen")
        self.assertIn(start["class"], ("fire", "smoke"))
        self.assertGreaterEqual(start["confidence"], 0.5)
        self.assertEqual(len(start["box"]), 4)
        self.assertIsNone(start["end"])
        alarm_topic = "firesmoke/kitchen/alarm"
        self.assertTrue(wait_until(lambda: any(m[2] == alarm_topic for m in self.messages(sub)), 5))
        self.assertTrue(wait_until(lambda: any(m[2] == "firesmoke/kitchen/snapshot"
                                               for m in self.messages(sub)), 5))
        self.assertTrue(wait_until(lambda: any(e["event"] == "alarm_start" for _, e in received), 5))

        def hall_health():
            status = [m for m in self.messages(sub) if m[2] == "firesmoke/hall/status"]
            return json.loads(status[-1][3])["health"] if status else None

        # The fire may alarm before the quiet stream has delivered its first frame (FFmpeg
        # probes a UDP stream for a while, longer on a loaded machine): wait for it.
        self.assertTrue(wait_until(lambda: hall_health() == "live", 20),
                        f"the quiet camera's last status is {hall_health()!r}, not 'live':\n{err.text()}")
        rc = self.stop(proc, err)
        self.assertEqual(rc, 0, err.text())

        messages = self.messages(sub)
        alarm = next(m for m in messages if m[2] == alarm_topic)
        self.assertEqual(json.loads(alarm[3]), start)
        self.assertFalse(alarm[1], "alarms are not retained")
        latency = alarm[0] - start["detected_unix_s"]
        print(f"\nalarm latency, first confirmed detection to the subscriber: {latency * 1000:.1f} ms")
        self.assertLess(latency, 1.0)
        self.assertGreater(latency, 0.0)

        snapshot = next(m[3] for m in messages if m[2] == "firesmoke/kitchen/snapshot")
        self.assertEqual(snapshot[:3], b"\xff\xd8\xff", "the snapshot is a JPEG")
        with open(start["snapshot"], "rb") as f:
            self.assertEqual(f.read(), snapshot)
        status = [m for m in messages if m[2] == "firesmoke/hall/status"]
        self.assertTrue(status and all(m[1] is False or m[1] is True for m in status))
        self.assertEqual(json.loads(status[-1][3])["health"], "live")
        self.assertFalse(any(m[2] == "firesmoke/hall/alarm" for m in messages),
                         "no alarm on the quiet camera")
        content_type, posted = next((c, e) for c, e in received if e["event"] == "alarm_start")
        self.assertEqual(content_type, "application/json")
        self.assertEqual(posted, start)
        # Ending the program ends the open alarm.
        self.assertTrue(self.events(out, event="alarm_end", camera="kitchen"))


class Reconnect(LoopbackCase):
    def test_a_killed_stream_is_reported_and_reconnected(self):
        mqtt_port = free_port()
        self.broker(mqtt_port)
        # Follows the status topic from the start, to know when the broker has the last state.
        _, early = self.subscriber(mqtt_port, topics=("firesmoke/gate/status",))
        port = free_port(socket.SOCK_DGRAM)
        sender = self.clip_udp(port, "quiet.avi")
        proc, out, err = self.watch(f"""
stall_seconds: 1
reconnect: {{min_seconds: 0.2, max_seconds: 1}}
snapshots: null
mqtt: {{host: {HOST}, port: {mqtt_port}}}
cameras:
  - id: gate
    url: udp://{HOST}:{port}
""")
        self.assertTrue(wait_until(lambda: self.events(out, health="live"), 20), err.text())
        os.killpg(sender.pid, signal.SIGKILL)
        sender.wait()
        self.assertTrue(wait_until(lambda: self.events(out, health="failed"), 15), err.text())
        self.clip_udp(port, "quiet.avi")

        def states():
            return [e["health"] for e in self.events(out, event="status")]

        def live_again():
            health = states()
            return "failed" in health and health[-1] == "live"

        self.assertTrue(wait_until(live_again, 20), err.text())
        health = states()
        after = health[health.index("live") + 1:]
        self.assertEqual(after[0], "stalled", health)
        self.assertIn("failed", after)
        self.assertGreaterEqual(self.events(out, event="status")[-1]["reconnects"], 1)
        self.assertRegex(err.text(), r"gate: stalled \((stalled: )?no frame for")
        # The broker holds the last state for a subscriber that comes later. The console line
        # comes first and the broker gets the message a moment later (the publisher has its own
        # thread): wait until the broker has passed it on.

        def broker_health():
            return [json.loads(m[3])["health"] for m in self.messages(early)]

        self.assertTrue(wait_until(lambda: "failed" in broker_health() and broker_health()[-1] == "live", 10),
                        f"the broker passed on {broker_health()}, not 'failed' and then 'live' last")
        _, sub = self.subscriber(mqtt_port, topics=("firesmoke/gate/status",))
        self.assertTrue(wait_until(lambda: self.messages(sub), 5))
        retained = self.messages(sub)[0]
        self.assertTrue(retained[1])
        self.assertEqual(json.loads(retained[3])["health"], "live")
        self.assertEqual(self.stop(proc, err), 0, err.text())
        print("\n" + "\n".join(line for line in err.snapshot() if line.startswith("gate:")))


class BrokerDown(LoopbackCase):
    CONFIG = """
quiet_seconds: 0.5
snapshots: null
queue_limit: {limit}
mqtt: {{host: {host}, port: {port}}}
cameras:
  - id: loop
    url: {clip}
"""

    def test_events_wait_for_a_broker_that_comes_back(self):
        port = free_port()
        broker = self.broker(port, persistence=True)
        sub, _ = self.subscriber(port, topics=("firesmoke/+/alarm", "firesmoke/+/status"),
                                 client_id="fs-test")
        os.killpg(sub.pid, signal.SIGTERM)
        sub.wait(timeout=10)
        broker.terminate()  # keeps the subscriber's session on disk
        broker.wait(timeout=10)

        proc, out, err = self.watch(self.CONFIG.format(limit=1000, host=HOST, port=port,
                                                       clip=os.path.join(CLIPS, "fire.avi")))
        self.assertTrue(wait_until(lambda: self.events(out, event="alarm_start")
                                   and len(self.events(out)) >= 6, 30), err.text())
        self.assertIn("mqtt: cannot reach", err.text())
        self.broker(port, persistence=True)
        self.assertTrue(wait_until(lambda: "mqtt: connected" in err.text(), 15), err.text())
        self.assertEqual(self.stop(proc, err), 0, err.text())
        self.assertNotIn("not delivered", err.text())

        printed = [line for line in out.snapshot() if line.startswith("{")]
        _, sub = self.subscriber(port, topics=("firesmoke/+/alarm", "firesmoke/+/status"),
                                 client_id="fs-test")
        wanted = {line.encode() for line in printed}
        self.assertTrue(wait_until(lambda: wanted <= {m[3] for m in self.messages(sub)}, 10),
                        f"missing: {wanted - {m[3] for m in self.messages(sub)}}")
        print(f"\n{len(printed)} events published while the broker was down or back, all received")

    def test_beyond_the_bound_the_oldest_are_dropped_and_counted(self):
        port = free_port()  # nothing listens
        proc, out, err = self.watch(self.CONFIG.format(limit=3, host=HOST, port=port,
                                                       clip=os.path.join(CLIPS, "fire.avi")))
        self.assertTrue(wait_until(lambda: len(self.events(out)) >= 6, 30), err.text())
        self.assertEqual(self.stop(proc, err), 0, err.text())
        # One message per event, and a snapshot per alarm start.
        messages = len(self.events(out)) + len(self.events(out, event="alarm_start"))
        self.assertRegex(err.text(), r"mqtt: the queue is full: dropped \d+ oldest messages")
        self.assertIn("mqtt: 3 messages not delivered at exit", err.text())
        self.assertIn(f"mqtt dropped {messages - 3}", err.text())


class FastStream(LoopbackCase):
    def test_a_stream_faster_than_the_detector_keeps_memory_and_delay_flat(self):
        port = free_port(socket.SOCK_DGRAM)
        self.ffmpeg_udp(port, ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=100"])
        proc, out, err = self.watch(f"""
snapshots: null
cameras:
  - id: fast
    url: udp://{HOST}:{port}
    fps: 5
""")
        self.assertTrue(wait_until(lambda: self.events(out, health="live"), 20), err.text())
        live_at = time.monotonic()

        def rss_kb():
            with open(f"/proc/{proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

        time.sleep(2)
        samples = []
        while time.monotonic() - live_at < 8:
            samples.append(rss_kb())
            time.sleep(0.25)
        watched = time.monotonic() - live_at
        self.assertEqual(self.stop(proc, err), 0, err.text())
        summary = next(line for line in err.snapshot() if line.startswith("stopped;"))
        import re
        m = re.search(r"fast: (\d+) frames analysed, (\d+) skipped, frame age at most (\d+) ms", summary)
        self.assertTrue(m, summary)
        analysed, skipped, age_ms = map(int, m.groups())
        print(f"\n{summary}\nresident memory after 2 s {samples[0]} kB, at the end {samples[-1]} kB, "
              f"highest {max(samples)} kB")
        self.assertGreater(analysed, 0.6 * 5 * watched, "the camera fell behind its 5 frames per second")
        self.assertGreater(skipped, 5 * analysed, "frames must be skipped, not queued")
        self.assertLess(age_ms, 1000)
        if not SANITIZED:
            self.assertLess(max(samples) - samples[0], 20 * 1024, samples)


class Shutdown(LoopbackCase):
    def test_sigint_and_sigterm_end_every_thread(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                mqtt_port = free_port()
                self.broker(mqtt_port)
                port = free_port(socket.SOCK_DGRAM)
                self.clip_udp(port, "fire.avi")
                proc, out, err = self.watch(f"""
snapshots: {self.dir}/snaps-{sig.name}
mqtt: {{host: {HOST}, port: {mqtt_port}}}
webhook: {{url: "http://{HOST}:{free_port()}/nobody"}}
cameras:
  - id: stream
    url: udp://{HOST}:{port}
  - id: file
    url: {os.path.join(CLIPS, "fire.avi")}
  - id: missing
    url: udp://{HOST}:{free_port(socket.SOCK_DGRAM)}
""")
                self.assertTrue(wait_until(lambda: len(self.events(out, health="live")) >= 2, 20), err.text())
                began = time.monotonic()
                rc = self.stop(proc, err, sig)
                took = time.monotonic() - began
                self.assertEqual(rc, 0, err.text())
                self.assertIn("stopped; stream:", err.text())
                # The silent camera's reader may be inside an open, which gives up after
                # stall_seconds + 1 = 6 s; MQTT and the failing webhook get 2 s each to flush.
                self.assertLess(took, 15.0)


class BadConfig(LoopbackCase):
    def test_a_bad_line_is_named_and_exits_1(self):
        cases = [
            ("cameras:\n  - id: a\n    url: x\n    sensitivity: high\n",
             ":4: 'sensitivity' must be a number"),
            ("cameras:\n  - id: a\n    url: x\nmqtt:\n  hostname: h\n",
             ":5: unknown key 'hostname' in 'mqtt'"),
            ("cameras:\n  - id: a\n  url: x\n", ":3: not valid YAML"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                path = os.path.join(self.dir, "bad.yaml")
                with open(path, "w") as f:
                    f.write(text)
                run = subprocess.run([EXE, "watch", path], capture_output=True, text=True, timeout=30)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(f"error: {path}{message}", run.stderr)
                self.assertEqual(run.stdout, "")
        run = subprocess.run([EXE, "watch", os.path.join(self.dir, "none.yaml")], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("cannot read the watch configuration", run.stderr)


if __name__ == "__main__":
    unittest.main()
