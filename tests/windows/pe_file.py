"""A small reader of Windows PE files for the distribution's checks: machine, export table, import
table and version resources, read from the file's bytes with the standard library only."""

import struct

MACHINES = {0x14C: "x86", 0x8664: "x64"}
RT_VERSION = 16


class PeFile:
    def __init__(self, path):
        with open(path, "rb") as handle:
            self.data = handle.read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError("%s: not an MZ executable" % path)
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("%s: no PE signature" % path)
        self.machine, count = struct.unpack_from("<HH", data, pe + 4)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        optional = pe + 24
        magic, = struct.unpack_from("<H", data, optional)
        self.directories = optional + (96 if magic == 0x10B else 112)
        self.sections = []
        for i in range(count):
            base = optional + optional_size + 40 * i
            vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", data, base + 8)
            self.sections.append((vaddr, max(vsize, raw_size), raw_ptr))

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def offset(self, rva):
        for vaddr, size, raw_ptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw_ptr + rva - vaddr
        raise ValueError("RVA 0x%x lies in no section" % rva)

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def exports(self):
        """(module name, [exported names], number of exported addresses); (None, [], 0) when the
        file exports nothing."""
        rva, size = self.directory(0)
        if rva == 0 or size == 0:
            return None, [], 0
        base = self.offset(rva)
        name_rva, _, functions, names, _, names_rva = struct.unpack_from("<IIIIII", self.data, base + 12)
        listed = [self.string(struct.unpack_from("<I", self.data, self.offset(names_rva) + 4 * i)[0])
                  for i in range(names)]
        return self.string(name_rva), listed, functions

    def imports(self):
        """{DLL name: [imported names or '#ordinal']}."""
        rva, size = self.directory(1)
        found = {}
        if rva == 0 or size == 0:
            return found
        entry = self.offset(rva)
        wide = self.machine == 0x8664
        while True:
            lookup, _, _, name_rva, thunks = struct.unpack_from("<IIIII", self.data, entry)
            if name_rva == 0:
                break
            names = []
            position = self.offset(lookup or thunks)
            while True:
                value = struct.unpack_from("<Q" if wide else "<I", self.data, position)[0]
                if value == 0:
                    break
                if value >> (63 if wide else 31):
                    names.append("#%d" % (value & 0xFFFF))
                else:
                    names.append(self.string((value & 0x7FFFFFFF) + 2))
                position += 8 if wide else 4
            found[self.string(name_rva)] = names
            entry += 20
        return found

    def version_resources(self):
        """The bytes of every version resource (any name, any language)."""
        rva, size = self.directory(2)
        if rva == 0 or size == 0:
            return []
        root = self.offset(rva)
        data = self.data
        found = []

        def entries(directory):
            named, ids = struct.unpack_from("<HH", data, root + directory + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", data, root + directory + 16 + 8 * i)

        def leaves(target):
            if target & 0x80000000:
                for _, child in entries(target & 0x7FFFFFFF):
                    leaves(child)
            else:
                data_rva, data_size = struct.unpack_from("<II", data, root + target)
                start = self.offset(data_rva)
                found.append(data[start:start + data_size])

        for name, target in entries(0):
            if name == RT_VERSION:
                leaves(target)
        return found


def _align4(offset):
    return (offset + 3) & ~3


def _parse_node(block, offset):
    """One version-information node: (key, value bytes, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", block, offset)
    end = offset + length
    key_end = offset + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[offset + 6:key_end].decode("utf-16-le")
    position = _align4(key_end + 2)
    size = value_length * 2 if value_type == 1 else value_length
    value = block[position:position + size]
    position = _align4(position + size)
    children = []
    while position < end:
        child = _parse_node(block, position)
        children.append(child)
        position = _align4(child[3])
    return key, value, children, end


def version_info(pe):
    """The one version resource of `pe`: its fixed versions and file type, and its string tables
    by language/code-page key."""
    resources = pe.version_resources()
    if len(resources) != 1:
        raise ValueError("%d version resources" % len(resources))
    key, fixed, children, _ = _parse_node(resources[0], 0)
    if key != "VS_VERSION_INFO" or len(fixed) != 52:
        raise ValueError("no VS_VERSION_INFO with a fixed part")
    fields = struct.unpack_from("<13I", fixed)
    if fields[0] != 0xFEEF04BD:
        raise ValueError("fixed part signature 0x%08X" % fields[0])

    def quad(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    info = {"FixedFileVersion": quad(fields[2], fields[3]),
            "FixedProductVersion": quad(fields[4], fields[5]), "FixedFileType": fields[9],
            "tables": {}}
    for child_key, _, tables, _ in children:
        if child_key == "StringFileInfo":
            for table_key, _, strings, _ in tables:
                info["tables"][table_key] = {
                    k: v.decode("utf-16-le").rstrip("\0") for k, v, _, _ in strings}
    return info
