#!/usr/bin/env python3
"""The real application window under a virtual display (Xvfb): it opens, loads the
embedded page, answers the page's bound operations, shows something that is not
blank, and ends cleanly with status 0 when asked to stop. The page asks for the
interface list, which only reads this machine's interfaces: nothing is sent on
any network.

The application comes from $APP (set by CMake), else build/app/tesk-device-locator.
A screenshot is kept in $ARTIFACTS (default build/test-artifacts) as window.png.
"""

import collections
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xwd  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.environ.get("APP") or os.path.join(REPO, "build", "app", "tesk-device-locator")
ARTIFACTS = os.environ.get("ARTIFACTS") or os.path.join(REPO, "build", "test-artifacts")
BACKGROUND = (244, 246, 248)


def start_xvfb():
    """Starts Xvfb on a free display; returns (process, ":N")."""
    read, write = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read], [], [], 1)
        if ready:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
    os.close(read)
    if not number.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not report a display")
    return proc, ":" + number.decode().strip()


class LineReader:
    """Collects a child's standard error lines without blocking."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""
        self.lines = []

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines):
                return True
            ready, _, _ = select.select([self.stream], [], [], 0.2)
            if ready:
                chunk = os.read(self.stream.fileno(), 65536)
                if not chunk:
                    return any(text in line for line in self.lines)
                self.buffer += chunk
                *done, self.buffer = self.buffer.split(b"\n")
                self.lines += [line.decode(errors="replace") for line in done]
        return any(text in line for line in self.lines)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xwd"), "needs Xvfb and xwd")
class WindowTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tdl-window-")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.home,
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "TDL_WINDOW_LOG": "1",
            # No GPU here: software painting keeps the screen readable by xwd.
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            # Nothing may open a real browser from a test.
            "BROWSER": "/bin/true",
        }

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_window_shows_the_page_and_closes_cleanly(self):
        xvfb, display = start_xvfb()
        try:
            app = subprocess.Popen([APP], env=dict(self.env, DISPLAY=display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                log = LineReader(app.stderr)
                self.assertTrue(log.wait_for("window: page loaded", 60), "\n".join(log.lines))
                self.assertTrue(log.wait_for("window: answered GetAppInfo", 30), "\n".join(log.lines))
                self.assertTrue(log.wait_for("window: answered GetInterfaces", 30), "\n".join(log.lines))
                time.sleep(1.5)  # let the answers paint
                dump = subprocess.run(["xwd", "-root", "-silent"], env={"DISPLAY": display},
                                      capture_output=True, check=True, timeout=30).stdout
                width, height, rows = xwd.read_xwd(dump)
                os.makedirs(ARTIFACTS, exist_ok=True)
                xwd.write_png(os.path.join(ARTIFACTS, "window.png"), width, height, rows)

                # The window (1440 x 900 at the top left of the screen) shows the page:
                # mostly its background colour, with text and pictures on it.
                colours = collections.Counter()
                for row in rows[:900]:
                    for x in range(0, 1440 * 3, 3 * 4):  # every fourth pixel
                        colours[tuple(row[x:x + 3])] += 1
                total = sum(colours.values())
                dominant, count = colours.most_common(1)[0]
                self.assertEqual(dominant, BACKGROUND)
                self.assertLess(count / total, 0.995, "the page shows nothing but its background")
                self.assertGreater(len(colours), 20, "too few colours for text and pictures")

                app.send_signal(signal.SIGTERM)
                self.assertEqual(app.wait(timeout=20), 0)
            finally:
                if app.poll() is None:
                    app.kill()
                    app.wait()
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=10)

    def test_without_a_display_it_says_so_and_ends(self):
        result = subprocess.run([APP], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        self.assertIn("--serve", result.stderr)


if __name__ == "__main__":
    unittest.main()
