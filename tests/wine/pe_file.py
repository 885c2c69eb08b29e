"""A reader of PE files (Windows programs) for the tests: the resources and the DLLs a program
imports, read from the file's bytes by the format's own rules, independently of the tools that made it."""
import struct


class PeFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path} is no PE file")
        self.sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
        self.opt = pe + 24
        magic = struct.unpack_from("<H", data, self.opt)[0]
        self.dirs = self.opt + (112 if magic == 0x20B else 96)
        self.section_table = self.opt + opt_size

    def directory(self, index):
        """(rva, size) of a data directory: 1 imports, 2 resources, 13 delay-load imports."""
        return struct.unpack_from("<II", self.data, self.dirs + 8 * index)

    def offset(self, rva):
        for i in range(self.sections):
            s = self.section_table + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", self.data, s + 8)
            if va <= rva < va + max(vsize, rawsize):
                return raw + rva - va
        raise ValueError(f"rva {rva:#x} in no section")

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imported_dlls(self):
        """The DLL names of the import table and of the delay-load import table."""
        names = []
        for index, entry, name_at in ((1, 20, 12), (13, 32, 4)):
            rva, size = self.directory(index)
            if not size:
                continue
            at = self.offset(rva)
            while True:
                fields = self.data[at:at + entry]
                if len(fields) < entry or not any(fields):
                    break
                names.append(self.c_string(struct.unpack_from("<I", fields, name_at)[0]))
                at += entry
        return names

    def resources(self):
        """{type: {id or name: bytes}}, the first language of each resource."""
        rva, size = self.directory(2)
        if not size:
            return {}
        base = self.offset(rva)
        data = self.data

        def entries(at):
            named, ids = struct.unpack_from("<HH", data, base + at + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
                if name & 0x80000000:
                    n = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", data, n)[0]
                    name = data[n + 2:n + 2 + 2 * length].decode("utf-16-le")
                yield name, target

        out = {}
        for type_id, types in entries(0):
            for res_id, langs in entries(types & 0x7FFFFFFF):
                _, leaf = next(entries(langs & 0x7FFFFFFF))
                at, length = struct.unpack_from("<II", data, base + leaf)
                out.setdefault(type_id, {})[res_id] = data[self.offset(at):self.offset(at) + length]
        return out


RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def icon_group(resources, group_id):
    """The sizes of an icon group with the icon each entry names: [(width, height, bits, icon bytes)]."""
    g = resources.get(RT_GROUP_ICON, {}).get(group_id)
    if g is None:
        return None
    reserved, kind, count = struct.unpack_from("<HHH", g, 0)
    if reserved != 0 or kind != 1:
        return None
    out = []
    for i in range(count):
        w, h, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", g, 6 + 14 * i)
        icon = resources.get(RT_ICON, {}).get(icon_id)
        out.append((w or 256, h or 256, bits, icon if icon is not None and len(icon) == size else None))
    return out


def icon_image_size(icon):
    """The width and height an icon image holds: a PNG's, or a bitmap's (its height counts the mask too)."""
    if icon[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack_from(">II", icon, 16)
    header, w, h = struct.unpack_from("<Iii", icon, 0)
    if header != 40:
        return None
    return w, h // 2


def version_info(block):
    """The fixed file version (four numbers), the strings and the fixed part's other fields
    (product version, file OS, file type) of a VS_VERSIONINFO resource."""

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", block, at)
        end = at + 6
        while block[end:end + 2] != b"\0\0":
            end += 2
        key = block[at + 6:end].decode("utf-16-le")
        value_at = (end + 2 + 3) & ~3
        return length, value_length, kind, key, value_at

    if len(block) < 6 + 32 + 52:  # the header, its key and the fixed part at the least
        return None
    length, value_length, _, key, value_at = node(0)
    if key != "VS_VERSION_INFO":
        return None
    signature, _, ms, ls, pms, pls, _, _, file_os, file_type = struct.unpack_from("<IIIIIIIIII", block, value_at)
    if signature != 0xFEEF04BD:
        return None
    version = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    fixed = {"product_version": (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF), "file_os": file_os, "file_type": file_type}
    strings = {}
    child = (value_at + value_length + 3) & ~3
    while child < length:
        c_length, _, _, c_key, c_value = node(child)
        if c_key == "StringFileInfo":
            table = c_value
            while table < child + c_length:
                t_length, _, _, _, t_value = node(table)
                s = t_value
                while s < table + t_length:
                    s_length, s_value_length, _, s_key, s_value = node(s)
                    text = block[s_value:s_value + 2 * s_value_length].decode("utf-16-le").rstrip("\0")
                    strings[s_key] = text
                    s = (s + s_length + 3) & ~3
                table = (table + t_length + 3) & ~3
        child = (child + c_length + 3) & ~3
    return version, strings, fixed
