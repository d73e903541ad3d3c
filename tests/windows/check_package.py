#!/usr/bin/env python3
"""Checks the Windows distribution archive.

    check_package.py ZIP VERSION

Checked: the archive's name; its files are exactly the expected layout; in x86/ and x64/ every
DLL and program is a PE file for that machine; telv.dll and telv_sim.dll export exactly the
sixteen plain names and name themselves; no DLL or program imports from any DLL but the system's
(KERNEL32, the C runtime, ADVAPI32, USER32, NTDLL, WS2_32 and MSWSOCK for telvmon's sockets,
api-ms-win-*); telv.lib and libtelv.dll.a are
archives whose members import from telv.dll; every DLL and program carries its version resource.
Prints one line per check and "package: N passed, N failed"; exits non-zero on a failure.
"""

import os
import re
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_version_info import problems as version_problems  # noqa: E402
from pe_file import MACHINES, PeFile  # noqa: E402

EXPORTS_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "exports.cmake")
# The sixteen exports, from the one list (cmake -P prints the decorated names).
EXPORTS = sorted(line.split("@")[0] for line in subprocess.run(
    ["cmake", "-P", EXPORTS_LIST], check=True, capture_output=True, text=True).stdout.split())
ARCH_FILES = ["telv.dll", "telv_sim.dll", "telv.lib", "libtelv.dll.a", "telvmon.exe"]
LAYOUT = sorted(["include/telv.h", "bindings/dotnet/Telv.cs", "bindings/python/telv.py",
                 "docs/windows.md", "LICENSE"] +
                ["licenses/%s.txt" % name for name in ("CLI11", "toml++", "nlohmann-json", "Boost",
                                                       "zlib-mingw-w64")] +
                ["%s/%s" % (folder, name) for folder in ("x86", "x64") for name in ARCH_FILES])
SYSTEM_DLL = re.compile(r"^(kernel32|msvcrt|ucrtbase|advapi32|user32|ntdll|ws2_32|mswsock|api-ms-win-[a-z0-9-]+)\.dll$",
                        re.IGNORECASE)

passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("  ok    " + name)
    else:
        failed += 1
        print("  FAIL  " + name + ("\n        " + detail if detail else ""))


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    path, version = argv[1], argv[2]
    check("archive is named telv-%s-windows.zip" % version,
          os.path.basename(path) == "telv-%s-windows.zip" % version, os.path.basename(path))
    with zipfile.ZipFile(path) as archive:
        files = sorted(n for n in archive.namelist() if not n.endswith("/"))
        missing, extra = sorted(set(LAYOUT) - set(files)), sorted(set(files) - set(LAYOUT))
        check("layout: exactly the %d expected files" % len(LAYOUT), not missing and not extra,
              "missing: %s; unexpected: %s" % (missing, extra))
        contents = {n: archive.read(n) for n in files}

    workdir = os.path.join(os.path.dirname(os.path.abspath(path)), "package-check")
    os.makedirs(workdir, exist_ok=True)
    for folder, machine in (("x86", 0x14C), ("x64", 0x8664)):
        for name in ARCH_FILES:
            member = "%s/%s" % (folder, name)
            if member not in contents:
                continue
            data = contents[member]
            if name.endswith((".lib", ".a")):
                check("%s is an import library for telv.dll" % member,
                      data.startswith(b"!<arch>\n") and b"telv.dll" in data)
                continue
            local = os.path.join(workdir, folder, name)
            os.makedirs(os.path.dirname(local), exist_ok=True)
            with open(local, "wb") as handle:
                handle.write(data)
            pe = PeFile(local)
            check("%s is %s code" % (member, MACHINES[machine]), pe.machine == machine,
                  "machine 0x%x" % pe.machine)
            if name.endswith(".dll"):
                module, names, addresses = pe.exports()
                check("%s exports exactly the sixteen plain names as %s" % (member, name),
                      module == name and sorted(names) == EXPORTS and addresses == 16,
                      "module %s, %d addresses, names %s" % (module, addresses, sorted(names)))
            imports = sorted(pe.imports())
            foreign = [dll for dll in imports if not SYSTEM_DLL.match(dll)]
            check("%s depends on system DLLs only (%s)" % (member, " ".join(imports)),
                  not foreign, "not a system DLL: %s" % foreign)
            found = version_problems(local, version)
            check("%s carries its version resource" % member, not found, "; ".join(found))
    print("package: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
