#!/usr/bin/env python3
"""The Windows download: make the zip and the MSI from the built program, read the MSI's
tables with msiinfo, then install and uninstall it with wine's msiexec in a namespace of
its own that has nothing but loopback (scripts/wine-run.sh; needs root).

  WINDOWS_APP=build-windows/app/TESKDeviceLocator.exe python3 test_windows_package.py -v
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.environ.get("WINDOWS_APP", os.path.join(ROOT, "build-windows", "app", "TESKDeviceLocator.exe"))
NS = "tdlw-pkg"
# The helper as the build embeds it (stripped), and the certificate tool's check.
PAYLOAD = os.path.join(os.path.dirname(APP), "scanner-payload")
SIGNED_PAYLOAD = os.path.join(os.path.dirname(APP), "signed", "scanner-payload")
with open(os.path.join(ROOT, "frontend", "package.json")) as package_json:
    VERSION = json.load(package_json)["version"]
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
PROGRAMS = "drive_c/users/{user}/AppData/Local/Programs/TESK Device Locator"
START_MENU = "drive_c/users/{user}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/TESK Device Locator.lnk"
LOCAL_DATA = "drive_c/users/{user}/AppData/Local/TESKDeviceLocator"
ROAMING_DATA = "drive_c/users/{user}/AppData/Roaming/TESKDeviceLocator"


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def msi_table(msi, table):
    """The rows of an MSI table as lists of fields (msiinfo export: three header lines)."""
    lines = run("msiinfo", "export", msi, table).splitlines()
    return [line.split("\t") for line in lines[3:]]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def zipped_program(path):
    with zipfile.ZipFile(path) as z:
        return z.read(next(n for n in z.namelist() if n.endswith("/TESKDeviceLocator.exe")))


def in_lab(*args):
    return run("ip", "netns", "exec", NS, WINE_RUN, *args)


def pe_resources(image):
    """{(type, id): bytes} of a PE file's resources (first language of each), read from
    its .rsrc section the way the loader finds them."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
    for i in range(sections):
        name, _, rva, _, raw = struct.unpack_from("<8sIIII", image, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return {}

    def entries(at):
        named, ids = struct.unpack_from("<HH", image, raw + at + 12)
        for k in range(named + ids):
            ident, offset = struct.unpack_from("<II", image, raw + at + 16 + 8 * k)
            yield ident, offset

    found = {}
    for kind, types in entries(0):
        for ident, names in entries(types & 0x7FFFFFFF):
            _, leaf = next(entries(names & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", image, raw + leaf)
            found[(kind, ident)] = image[raw + data_rva - rva:raw + data_rva - rva + size]
    return found


def version_strings(resource):
    """The StringFileInfo values of a VS_VERSIONINFO resource, by name."""
    text = resource.decode("utf-16-le", errors="replace")
    return dict(re.findall(r"(CompanyName|FileDescription|FileVersion|InternalName|OriginalFilename|ProductName|"
                           r"ProductVersion)\0+([^\0]+)", text))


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

    def test_both_programs_carry_their_manifest_and_names(self):
        payload = read_bytes(PAYLOAD)
        # The helper the program unpacks is the one read here.
        self.assertIn(payload, self.program)
        for image, names in ((self.program, {"FileDescription": "TESK Device Locator",
                                               "OriginalFilename": "TESKDeviceLocator.exe"}),
                             (payload, {"FileDescription": "TESK Device Locator network helper",
                                        "OriginalFilename": "scanner.exe", "InternalName": "scanner"})):
            resources = pe_resources(image)
            # RT_MANIFEST 1: the program's own manifest, as the loader reads it.
            manifest = resources[(24, 1)].decode("utf-8")
            self.assertRegex(manifest, r'<requestedExecutionLevel level="asInvoker"')
            self.assertIn(">PerMonitorV2, PerMonitor</dpiAwareness>", manifest)
            self.assertIn("Microsoft.Windows.Common-Controls", manifest)
            self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", manifest)  # Windows 10 and 11
            self.assertIn((14, 1), resources)  # RT_GROUP_ICON: the application's icon
            strings = version_strings(resources[(16, 1)])
            expected = {"CompanyName": "TESK", "ProductName": "TESK Device Locator",
                        "FileVersion": VERSION, "ProductVersion": VERSION, **names}
            self.assertEqual({k: strings.get(k) for k in expected}, expected)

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
        # Uninstalling (not an upgrade) has the installed program remove its cache as the
        # user, before its own file goes; a failure there never stops the uninstall.
        actions = {row[0]: row for row in msi_table(self.msi, "CustomAction")}
        self.assertEqual(actions["RemoveCache"][1:4], [str(18 | 64 | 1024), "ProgramExe", "--remove-cache"])
        sequence = {row[0]: row for row in msi_table(self.msi, "InstallExecuteSequence")}
        self.assertEqual(sequence["RemoveCache"][1], 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE')
        self.assertLess(int(sequence["RemoveCache"][2]), int(sequence["RemoveFiles"][2]))


class SigningTest(unittest.TestCase):
    """A signed download from the built tree, with a self-signed certificate made here."""

    def test_signs_the_program_its_helper_and_the_msi(self):
        with tempfile.TemporaryDirectory() as tmp:
            password = "not on any command line"
            pass_file = os.path.join(tmp, "password")
            with open(pass_file, "w") as f:
                f.write(password)
            cert, key, p12 = (os.path.join(tmp, n) for n in ("cert.pem", "key.pem", "cert.p12"))
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                "-subj", "/CN=TESK test signing", "-addext", "extendedKeyUsage=codeSigning")
            run("openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12, "-passout", f"file:{pass_file}")
            env = dict(os.environ, TDL_SIGNING_CERT=p12, TDL_SIGNING_PASSWORD_FILE=pass_file)
            # The tree is shared: its builds go through the build lock.
            made = subprocess.run(["flock", "/tmp/tdl-build.lock", "bash", os.path.join(ROOT, "scripts", "windows-package.sh"),
                                   APP, os.path.join(tmp, "out")], capture_output=True, text=True, env=env)
            self.assertEqual(made.returncode, 0, made.stderr)
            self.assertNotIn(password, made.stdout + made.stderr)
            zip_path, msi = made.stdout.split()
            program = os.path.join(tmp, "TESKDeviceLocator.exe")
            with open(program, "wb") as f:
                f.write(zipped_program(zip_path))
            # The helper inside the program is the signed one.
            self.assertIn(read_bytes(SIGNED_PAYLOAD), read_bytes(program))

            for signed in (program, SIGNED_PAYLOAD, msi):
                checked = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", signed],
                                         capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, f"{signed}: {checked.stdout}{checked.stderr}")
                self.assertIn("Signature verification: ok", checked.stdout)
            # Unsigned as before without the certificate (the class's own package).
            unsigned = subprocess.run(["osslsigncode", "verify", "-in", PAYLOAD], capture_output=True, text=True)
            self.assertNotEqual(unsigned.returncode, 0)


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

    def user_data(self):
        """The user's local (cache) and roaming (what the user made) folders of ours."""
        user = os.environ.get("USER", "root")
        return (os.path.join(self.prefix, LOCAL_DATA.format(user=user)),
                os.path.join(self.prefix, ROAMING_DATA.format(user=user)))

    def unpack_helper(self, program):
        """Runs the installed program once under --serve and asks it for the interfaces,
        which unpacks its helper and runs it here, in the namespace with only loopback."""
        server = subprocess.Popen(["ip", "netns", "exec", NS, WINE_RUN, program, "--serve"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline().strip()
            if not line.startswith("http://127.0.0.1:"):
                server.kill()
                self.fail(f"unexpected first line {line!r}: {server.communicate(timeout=30)[1]}")
            base, token = line.split("/#token=")[0], line.split("token=", 1)[1]
            fetch = ("import urllib.error, urllib.request as u\n"
                     f"r = u.Request('{base}/api/call/GetInterfaces', data=b'[]', headers={{'X-Locator-Token': '{token}'}})\n"
                     "try: print(u.urlopen(r, timeout=60).read().decode())\n"
                     "except urllib.error.HTTPError as e: print(e.code, e.read().decode())\n")
            asked = subprocess.run(["ip", "netns", "exec", NS, "python3", "-c", fetch], capture_output=True, text=True)
            self.assertEqual(asked.returncode, 0, asked.stderr)
            answer = asked.stdout
            self.assertNotIn("error", json.loads(answer) if answer.startswith("{") else {"error": answer})
        finally:
            # Ends the server with the prefix's wineserver: the uninstaller starts its own.
            subprocess.run(["ip", "netns", "exec", NS, WINE_RUN, "--stop"], capture_output=True)
            server.kill()
            server.communicate(timeout=30)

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

        # What the program unpacked and cached, and what the user made (an earlier run's
        # roaming folder may be there: it is meant to outlive uninstalls).
        local, roaming = self.user_data()
        shutil.rmtree(roaming, ignore_errors=True)
        self.unpack_helper(installed)
        helpers = [os.path.join(local, "scanner", d, "scanner.exe") for d in os.listdir(os.path.join(local, "scanner"))]
        self.assertEqual([os.path.isfile(h) for h in helpers], [True])
        os.makedirs(os.path.join(local, "Browser", "Default"))
        with open(os.path.join(local, "Browser", "Default", "Preferences"), "w") as f:
            f.write("{}")
        os.makedirs(roaming)
        with open(os.path.join(roaming, "settings.json"), "w") as f:
            f.write("{}")

        in_lab("msiexec", "/x", msi, "/qn")
        self.assertFalse(os.path.exists(local), "the unpacked helper and the browser profile left behind")
        self.assertTrue(os.path.isfile(os.path.join(roaming, "settings.json")), "the user's data removed")
        shutil.rmtree(roaming)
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
