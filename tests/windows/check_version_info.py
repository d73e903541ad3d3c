#!/usr/bin/env python3
"""Reads the VERSIONINFO resource back from built Windows files and checks it.

    check_version_info.py VERSION FILE...

For each PE file: the resource tree holds one version resource (type 16); its fixed part has the
signature 0xFEEF04BD, file and product version VERSION.0 and the file type (DLL or application, by
the file's extension); its string table (U.S. English, Unicode) has FileVersion and ProductVersion
VERSION, ProductName "telv", OriginalFilename the file's name, a FileDescription and a
LegalCopyright line. Reads the PE format itself (tests/windows/pe_file.py, no Windows tool). Prints one line per file and
"version-info: N passed, N failed"; exits non-zero when any file fails.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_file import PeFile, version_info  # noqa: E402

VFT_APP, VFT_DLL = 1, 2


def read_version_info(path):
    return version_info(PeFile(path))


def problems(path, version):
    info = read_version_info(path)
    name = os.path.basename(path)
    want_type = VFT_APP if name.lower().endswith(".exe") else VFT_DLL
    strings = info["tables"].get("040904B0")
    found = []
    if info["FixedFileVersion"] != version + ".0":
        found.append("fixed file version %s" % info["FixedFileVersion"])
    if info["FixedProductVersion"] != version + ".0":
        found.append("fixed product version %s" % info["FixedProductVersion"])
    if info["FixedFileType"] != want_type:
        found.append("file type %d" % info["FixedFileType"])
    if strings is None:
        return found + ["no U.S. English Unicode string table: %s" % list(info["tables"])]
    expected = {"FileVersion": version, "ProductVersion": version, "ProductName": "telv",
                "OriginalFilename": name}
    for key, want in expected.items():
        if strings.get(key) != want:
            found.append("%s is %r, expected %r" % (key, strings.get(key), want))
    if not strings.get("FileDescription"):
        found.append("no FileDescription")
    if not strings.get("LegalCopyright", "").startswith("Copyright"):
        found.append("LegalCopyright is %r" % strings.get("LegalCopyright"))
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    version, files = argv[1], argv[2:]
    failed = 0
    for path in files:
        try:
            found = problems(path, version)
        except (OSError, ValueError, struct.error) as error:
            found = [str(error)]
        if found:
            failed += 1
            print("  FAIL  %s: %s" % (path, "; ".join(found)))
        else:
            strings = read_version_info(path)["tables"]["040904B0"]
            print("  ok    %s: %s %s, \"%s\"" % (os.path.basename(path), strings["ProductName"],
                                                 strings["FileVersion"], strings["FileDescription"]))
    print("version-info: %d passed, %d failed" % (len(files) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
