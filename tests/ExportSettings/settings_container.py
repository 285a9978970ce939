"""The movie exporter's settings as a QuickTime atom container, written here from the published
layout (independent of the exporter's own code): a 12-byte header, the root atom 'sean', and QT
atoms of 20-byte headers (size, type, id, reserved, child count, reserved)."""
import struct


def qt_atom(kind, atom_id, children=(), data=b""):
    body = b"".join(children) if children else data
    return struct.pack(">I4sIHHI", 20 + len(body), kind.encode(), atom_id, 0, len(children), 0) + body


def settings(codec="avc1", depth=24, quality=0x200, temporal=0x200, fps=0.0, key=0, width=0, height=0,
             sound="mp4a", rate=0, channels=0):
    video = qt_atom("vide", 1, [
        qt_atom("sptl", 1, data=struct.pack(">4sIhI", codec.encode(), 0, depth, quality)),
        qt_atom("tprl", 1, data=struct.pack(">IiI", temporal, round(fps * 65536), key)),
        qt_atom("dims", 1, data=struct.pack(">ii", width, height)),
    ])
    audio = qt_atom("soun", 1, [
        qt_atom("ssct", 1, data=sound.encode()),
        qt_atom("ssrt", 1, data=struct.pack(">I", round(rate * 65536))),
        qt_atom("sscc", 1, data=struct.pack(">h", channels)),
    ])
    return b"\0" * 12 + qt_atom("sean", 1, [video, audio])
