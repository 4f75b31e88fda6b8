#!/usr/bin/env python3
"""Writes the small sample files that seed fuzz_sample_file into tests/fuzz/sample_files/:
WAV (8, 16, 24 and 32-bit integer and 32-bit float, mono and stereo, one extensible), RF64,
AIFF, AIFC (big-endian, little-endian and float) and FLAC (verbatim frames), each 32 frames of
a short ramp (from -0.5 up, the second channel at half its level). The two Ogg Vorbis seeds there were encoded once with libvorbisenc and are kept
as they are. Run it from anywhere; it overwrites only the files it writes."""

import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_files")
FRAMES = 32
RATE = 8000


def ramp(channels, bits, floating=False):
    """The frames as a list of per-frame tuples of integers (or floats)."""
    frames = []
    for i in range(FRAMES):
        level = (i - FRAMES // 2) / FRAMES
        row = []
        for c in range(channels):
            v = level if c == 0 else level / 2
            if floating:
                row.append(v)
            else:
                row.append(int(v * ((1 << (bits - 1)) - 1)))
        frames.append(tuple(row))
    return frames


def pcm_le(frames, bits, floating=False, unsigned8=True):
    out = bytearray()
    for row in frames:
        for v in row:
            if floating:
                out += struct.pack("<f", v)
            elif bits == 8:
                out.append((v + 128) & 0xFF if unsigned8 else v & 0xFF)
            else:
                out += (v & ((1 << bits) - 1)).to_bytes(bits // 8, "little")
    return bytes(out)


def pcm_be(frames, bits, floating=False):
    out = bytearray()
    for row in frames:
        for v in row:
            if floating:
                out += struct.pack(">f", v)
            else:
                out += (v & ((1 << bits) - 1)).to_bytes(bits // 8, "big")
    return bytes(out)


def chunk_le(name, body):
    return name + struct.pack("<I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def chunk_be(name, body):
    return name + struct.pack(">I", len(body)) + body + (b"\0" if len(body) & 1 else b"")


def wav(channels, bits, floating=False, extensible=False):
    frames = ramp(channels, bits, floating)
    block = channels * bits // 8
    tag = 0xFFFE if extensible else (3 if floating else 1)
    fmt = struct.pack("<HHIIHH", tag, channels, RATE, RATE * block, block, bits)
    if extensible:
        guid_tail = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
        fmt += struct.pack("<HHI", 22, bits, 3) + struct.pack("<H", 3 if floating else 1) + guid_tail
    body = b"WAVE" + chunk_le(b"fmt ", fmt) + chunk_le(b"data", pcm_le(frames, bits, floating))
    return b"RIFF" + struct.pack("<I", len(body)) + body


def rf64(channels, bits):
    frames = ramp(channels, bits)
    block = channels * bits // 8
    data = pcm_le(frames, bits)
    fmt = chunk_le(b"fmt ", struct.pack("<HHIIHH", 1, channels, RATE, RATE * block, block, bits))
    riff_size = 4 + 8 + 28 + len(fmt) + 8 + len(data)
    ds64 = b"ds64" + struct.pack("<IQQQI", 28, riff_size, len(data), FRAMES, 0)
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + fmt + b"data" + struct.pack("<I", 0xFFFFFFFF) + data


def extended80(rate):
    """An 80-bit IEEE extended number holding a positive integer rate."""
    exponent = 16383 + rate.bit_length() - 1
    mantissa = rate << (64 - rate.bit_length())
    return struct.pack(">HQ", exponent, mantissa)


def aiff(channels, bits, compression=None):
    floating = compression == b"fl32"
    frames = ramp(channels, bits, floating)
    comm = struct.pack(">hIh", channels, FRAMES, bits) + extended80(RATE)
    if compression is None:
        data = pcm_be(frames, bits)
        form = b"AIFF"
    else:
        name = {b"NONE": b"\x0enot compressed", b"sowt": b"\x00", b"fl32": b"\x00"}[compression]
        comm += compression + name + (b"\0" if len(name) & 1 else b"")
        data = pcm_le(frames, bits, unsigned8=False) if compression == b"sowt" else pcm_be(frames, bits, floating)
        form = b"AIFC"
    body = form
    if form == b"AIFC":
        body += chunk_be(b"FVER", struct.pack(">I", 0xA2805140))
    body += chunk_be(b"COMM", comm) + chunk_be(b"SSND", struct.pack(">II", 0, 0) + data)
    return b"FORM" + struct.pack(">I", len(body)) + body


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def flac(channels, bits):
    """One frame of verbatim subframes behind a stream information block (no checksum)."""
    frames = ramp(channels, bits)
    info = struct.pack(">HH", FRAMES, FRAMES) + (0).to_bytes(3, "big") + (0).to_bytes(3, "big")
    packed = (RATE << 44) | ((channels - 1) << 41) | ((bits - 1) << 36) | FRAMES
    info += packed.to_bytes(8, "big") + bytes(16)
    stream = b"fLaC" + bytes([0x80]) + len(info).to_bytes(3, "big") + info
    size_code = {8: 1, 16: 4, 24: 6}[bits]
    header = bytes([0xFF, 0xF8, (0x6 << 4) | 0x4, ((channels - 1) << 4) | (size_code << 1), 0x00, FRAMES - 1])
    header += bytes([crc8(header)])
    body = bytearray()
    for c in range(channels):
        body.append(0x02)  # verbatim, no wasted bits
        for row in frames:
            body += (row[c] & ((1 << bits) - 1)).to_bytes(bits // 8, "big")
    frame = header + bytes(body)
    frame += struct.pack(">H", crc16(frame))
    return stream + frame


def wav_declaring(channels, bits, rate, byte_rate, block, data):
    """A PCM WAV whose format chunk holds the given fields as stored."""
    fmt = struct.pack("<HHIIHH", 1, channels, rate & 0xFFFFFFFF, byte_rate & 0xFFFFFFFF, block, bits)
    body = b"WAVE" + chunk_le(b"fmt ", fmt) + chunk_le(b"data", data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def aiff_declaring(channels, frames, bits, data):
    """An AIFF whose format chunk holds the given fields as stored."""
    comm = struct.pack(">HIH", channels, frames, bits) + extended80(RATE)
    body = b"AIFF" + chunk_be(b"COMM", comm) + chunk_be(b"SSND", struct.pack(">II", 0, 0) + data)
    return b"FORM" + struct.pack(">I", len(body)) + body


def main():
    os.makedirs(OUT, exist_ok=True)
    files = {
        "wav8-mono.wav": wav(1, 8),
        "wav8-stereo.wav": wav(2, 8),
        "wav16-mono.wav": wav(1, 16),
        "wav16-stereo.wav": wav(2, 16),
        "wav24-mono.wav": wav(1, 24),
        "wav24-stereo.wav": wav(2, 24),
        "wav32-mono.wav": wav(1, 32),
        "wav32-stereo.wav": wav(2, 32),
        "wavfloat-mono.wav": wav(1, 32, floating=True),
        "wavfloat-stereo.wav": wav(2, 32, floating=True),
        "wav16-extensible.wav": wav(2, 16, extensible=True),
        "rf64-16-stereo.wav": rf64(2, 16),
        "aiff16-mono.aiff": aiff(1, 16),
        "aiff8-stereo.aiff": aiff(2, 8),
        "aiff24-stereo.aiff": aiff(2, 24),
        "aifc-none.aif": aiff(2, 16, b"NONE"),
        "aifc-sowt.aif": aiff(2, 16, b"sowt"),
        "aifc-fl32.aif": aiff(1, 32, b"fl32"),
        "flac16-stereo.flac": flac(2, 16),
        "flac8-mono.flac": flac(1, 8),
        # Headers the framework misreads: channel counts it takes as negative, a frame size
        # taken from the byte rate, a product that wraps, a frame count it reads as signed.
        "wav-0x8001-channels-of-100-bits.wav": wav_declaring(0x8001, 100, RATE, 2 * RATE, 2, bytes(2)),
        "aiff-0xffff-channels-of-0xfff0-bits.aiff": aiff_declaring(0xFFFF, FRAMES, 0xFFF0, bytes(64)),
        "aiff-0xffffffff-frames.aiff": aiff_declaring(1, 0xFFFFFFFF, 16, pcm_be(ramp(1, 16), 16)),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
