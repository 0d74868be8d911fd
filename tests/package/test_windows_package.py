#!/usr/bin/env python3
"""The Windows download: make the zip and the MSI from the built program, read the MSI's
tables with msiinfo, then install and uninstall it with wine's msiexec in a namespace of
its own that has nothing but loopback (scripts/wine-run.sh; needs root).

  WINDOWS_APP=build-windows/app/TESKDeviceLocator.exe python3 test_windows_package.py -v
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.environ.get("WINDOWS_APP", os.path.join(ROOT, "build-windows", "app", "TESKDeviceLocator.exe"))
NS = "tdlw-pkg"
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
PROGRAMS = "drive_c/users/{user}/AppData/Local/Programs/TESK Device Locator"
START_MENU = "drive_c/users/{user}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/TESK Device Locator.lnk"


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def msi_table(msi, table):
    """The rows of an MSI table as lists of fields (msiinfo export: three header lines)."""
    lines = run("msiinfo", "export", msi, table).splitlines()
    return [line.split("\t") for line in lines[3:]]


def zipped_program(path):
    with zipfile.ZipFile(path) as z:
        return z.read(next(n for n in z.namelist() if n.endswith("/TESKDeviceLocator.exe")))


def in_lab(*args):
    return run("ip", "netns", "exec", NS, WINE_RUN, *args)


class WindowsPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(APP):
            raise AssertionError(f"no Windows program at {APP} (make windows builds it)")
        cls.tmp = tempfile.TemporaryDirectory()
        out = run("bash", os.path.join(ROOT, "scripts", "windows-package.sh"), APP, cls.tmp.name).split()
        cls.zip, cls.msi = out
        cls.program = zipped_program(cls.zip)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_zip_holds_the_program_and_a_readme(self):
        with zipfile.ZipFile(self.zip) as z:
            names = sorted(n.split("/", 1)[1] for n in z.namelist() if not n.endswith("/"))
            self.assertEqual(names, ["README.txt", "TESKDeviceLocator.exe"])
            top = z.namelist()[0].split("/")[0]
            self.assertTrue(top.startswith("TESKDeviceLocator-"), top)
            readme = z.read(f"{top}/README.txt")
            self.assertIn(b"\r\n", readme)
            self.assertNotIn(b"\n", readme.replace(b"\r\n", b""))

    def test_program_is_stripped_and_carries_its_resources(self):
        # The COFF header: its symbol table pointer and count are zero once stripped.
        pe = struct.unpack_from("<I", self.program, 0x3C)[0]
        self.assertEqual(self.program[pe:pe + 4], b"PE\0\0")
        sections, symbols_at, symbols = struct.unpack_from("<2xH4xII", self.program, pe + 4)
        self.assertEqual((symbols_at, symbols), (0, 0))
        self.assertLess(len(self.program), os.path.getsize(APP))
        # The icon and version resources survive stripping.
        optional_size = struct.unpack_from("<H", self.program, pe + 20)[0]
        table = pe + 24 + optional_size
        names = [self.program[table + 40 * i:table + 40 * i + 8].rstrip(b"\0") for i in range(sections)]
        self.assertIn(b".rsrc", names)

    def test_msi_tables(self):
        summary = run("msiinfo", "suminfo", self.msi)
        self.assertIn("Template: x64;1033", summary)
        # Word count 10: compressed, and no elevation needed (a per-user install).
        self.assertIn("Source: 10 ", summary)
        properties = {row[0]: row[1] for row in msi_table(self.msi, "Property")}
        self.assertNotIn("ALLUSERS", properties)
        self.assertEqual(properties["ProductName"], "TESK Device Locator")
        files = msi_table(self.msi, "File")
        self.assertEqual([row[2] for row in files], ["TESKDeviceLocator.exe"])
        self.assertEqual(int(files[0][3]), len(self.program))
        shortcuts = msi_table(self.msi, "Shortcut")
        self.assertEqual(len(shortcuts), 1)
        self.assertEqual(shortcuts[0][1], "ProgramMenuFolder")
        self.assertEqual(shortcuts[0][4], "[INSTALLDIR]TESKDeviceLocator.exe")
        # Every registry value is the user's own.
        self.assertTrue(all(row[1] == "1" for row in msi_table(self.msi, "Registry")))


class InstallTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its network namespace")
        subprocess.run(["ip", "netns", "del", NS], capture_output=True)
        run("ip", "netns", "add", NS)
        run("ip", "-n", NS, "link", "set", "lo", "up")
        self.tmp = tempfile.TemporaryDirectory()
        self.zip, self.msi = run("bash", os.path.join(ROOT, "scripts", "windows-package.sh"), APP, self.tmp.name).split()
        self.prefix = os.path.join(os.environ.get("TDL_WINE_ROOT", "/tmp/tdl-wine"), NS)
        # The prefix outlives the run: whatever an earlier run that stopped half way left
        # installed goes first, by its product code (each build has a code of its own).
        for code, _ in self.products():
            subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "msiexec", "/x", code, "/qn"], capture_output=True)
        self.assertEqual(self.products(), [], "an earlier install could not be removed")

    def tearDown(self):
        subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "--stop"], capture_output=True)
        subprocess.run(["ip", "netns", "del", NS], capture_output=True)
        self.tmp.cleanup()

    def installed(self):
        user = os.environ.get("USER", "root")
        programs = os.path.join(self.prefix, PROGRAMS.format(user=user))
        shortcut = os.path.join(self.prefix, START_MENU.format(user=user))
        return programs, shortcut

    def test_installs_for_the_user_and_uninstalls_cleanly(self):
        msi = "Z:" + self.msi.replace("/", "\\")
        in_lab("msiexec", "/i", msi, "/qn")
        programs, shortcut = self.installed()
        installed = os.path.join(programs, "TESKDeviceLocator.exe")
        with open(installed, "rb") as f:
            self.assertEqual(f.read(), zipped_program(self.zip))
        # The installed program runs, and writes to the pipe it was given although it is
        # a windowed program.
        self.assertRegex(in_lab(installed, "--version"), r"^TESK Device Locator \d+\.\d+\.\d+\n$")
        # Asked for help the Windows way, it names itself as the user started it.
        self.assertTrue(in_lab(installed, "/?").startswith("Usage: TESKDeviceLocator.exe [--serve"))
        self.assertTrue(os.path.isfile(shortcut), shortcut)
        self.assertIn("StartMenuEntry", in_lab("reg", "query", r"HKCU\Software\TESK\Device Locator"))

        in_lab("msiexec", "/x", msi, "/qn")
        self.assertFalse(os.path.exists(programs), "program folder left behind")
        self.assertFalse(os.path.exists(shortcut), "Start-menu entry left behind")
        gone = subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "reg", "query", r"HKCU\Software\TESK"],
                              capture_output=True, text=True)
        self.assertNotEqual(gone.returncode, 0, gone.stdout)

    def products(self):
        """(product code, DisplayVersion) of each "TESK Device Locator" among the installed programs."""
        found = []
        for root in ("HKCU", "HKLM"):
            out = subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "reg", "query",
                                  rf"{root}\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s"],
                                 capture_output=True, text=True).stdout
            for block in out.replace("\r", "").split("\n\n"):
                if re.search(r"DisplayName\s+REG_SZ\s+TESK Device Locator\s*$", block, re.M):
                    version = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", block)
                    code = block.strip().splitlines()[0].rsplit("\\", 1)[-1]
                    found.append((code, version.group(1) if version else "?"))
        return found

    def entries(self):
        return [version for _, version in self.products()]

    def test_a_newer_package_replaces_the_older_and_an_older_is_refused(self):
        def package(version):
            env = dict(os.environ, TDL_PACKAGE_VERSION=version)
            out = os.path.join(self.tmp.name, version)
            made = subprocess.run(["bash", os.path.join(ROOT, "scripts", "windows-package.sh"), APP, out],
                                  capture_output=True, text=True, env=env, check=True).stdout.split()
            return "Z:" + made[1].replace("/", "\\")

        older, newer = package("1.0.0"), package("1.0.1")
        in_lab("msiexec", "/i", older, "/qn")
        self.assertEqual(self.entries(), ["1.0.0"])
        in_lab("msiexec", "/i", newer, "/qn")
        self.assertEqual(self.entries(), ["1.0.1"], "the newer package must replace the older")
        refused = subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "msiexec", "/i", older, "/qn"],
                                 capture_output=True, text=True)
        self.assertNotEqual(refused.returncode, 0, "an older package installed over a newer")
        self.assertEqual(self.entries(), ["1.0.1"])
        in_lab("msiexec", "/x", newer, "/qn")
        self.assertEqual(self.entries(), [])


if __name__ == "__main__":
    unittest.main()
