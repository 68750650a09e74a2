#!/usr/bin/python3
"""Draws the seven pictures compiled into cvflash (app/pics/).

Run from anywhere: tools/draw_pics.py [output directory, default app/pics]. Needs python3-pil and
the DejaVu or Liberation fonts (Debian packages). The output is committed; the build only reads it.

  bkg                960 x 540 RGBA PNG, the default window background
  icon               Windows icon file with nine images (4, 8 and 32 bits per pixel)
  status_idle        24 x 24 RGBA PNG: a grey drive
  status_pending     24 x 24 RGBA PNG: the drive with a blue pause sign
  status_processing  24 x 24 GIF89a: the drive with a green arrow moving down, 4 frames of 0.5 s,
                     looping for ever, transparent background
  status_success     24 x 24 RGBA PNG: the drive with a green tick
  status_fail        24 x 24 RGBA PNG: the drive with a red cross
"""
import io
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

BLUE = (0, 65, 99)
ORANGE = (255, 88, 0)
FONT_CANDIDATES = [
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
]


def bold_font(size):
    for path in FONT_CANDIDATES:
        if os.path.exists(path):
            return ImageFont.truetype(path, size)
    sys.exit("draw_pics: no bold TrueType font found (install fonts-liberation)")


# ---------------------------------------------------------------------------------------------
# Background


def draw_emblem(d, x, y):
    """A small chip: a square body with pins on all four sides and a notch mark."""
    d.rectangle([x + 8, y + 8, x + 44, y + 44], fill=(220, 228, 235), outline=(255, 255, 255))
    d.rectangle([x + 14, y + 14, x + 38, y + 38], fill=(0, 95, 140))
    for i in range(5):
        p = x + 12 + i * 7
        d.rectangle([p, y + 2, p + 3, y + 7], fill=(200, 200, 205))
        d.rectangle([p, y + 45, p + 3, y + 50], fill=(200, 200, 205))
        d.rectangle([x + 2, p, x + 7, p + 3], fill=(200, 200, 205))
        d.rectangle([x + 45, p, x + 50, p + 3], fill=(200, 200, 205))
    d.ellipse([x + 17, y + 17, x + 22, y + 22], fill=ORANGE)


def draw_logo(d, right, y):
    """An abstract mark: three rising bars in a rounded frame; no letters."""
    w, h = 120, 52
    x = right - w
    d.rounded_rectangle([x, y, x + w, y + h], radius=10, outline=(255, 255, 255), width=3)
    for i, bar in enumerate((18, 28, 38)):
        bx = x + 22 + i * 28
        d.rectangle([bx, y + h - 8 - bar, bx + 18, y + h - 8], fill=ORANGE if i == 2 else (255, 255, 255))


def draw_background(path):
    img = Image.new("RGBA", (960, 540), BLUE + (255,))
    d = ImageDraw.Draw(img)
    # Title band, rows 0..78: a slightly darker gradient over the blue.
    for row in range(79):
        k = row / 78.0
        c = (0, int(40 + 25 * k), int(70 + 29 * k), 255)
        d.line([(0, row), (959, row)], fill=c)
    draw_emblem(d, 14, 13)
    font = bold_font(30)
    title = "SSD Firmware Update Utility"
    box = d.textbbox((0, 0), title, font=font)
    th = box[3] - box[1]
    d.text((82, (79 - th) // 2 - box[1]), title, font=font, fill=(255, 255, 255, 255))
    draw_logo(d, 944, 13)
    # Orange rule on rows 79..81.
    d.rectangle([0, 79, 959, 81], fill=ORANGE + (255,))
    img.save(path, "PNG")


# ---------------------------------------------------------------------------------------------
# Status pictures (24 x 24)


def draw_drive(d):
    """A grey 2.5-inch drive seen from the top, leaving the lower right for an overlay."""
    d.rounded_rectangle([1, 4, 20, 19], radius=2, fill=(168, 170, 175, 255), outline=(86, 88, 94, 255))
    d.rectangle([4, 7, 17, 11], fill=(206, 208, 212, 255))          # label
    d.rectangle([3, 16, 9, 17], fill=(70, 72, 78, 255))              # connector
    d.point([(17, 16)], fill=(60, 200, 60, 255))                    # activity light


def still(overlay):
    img = Image.new("RGBA", (24, 24), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    draw_drive(d)
    if overlay:
        overlay(d)
    return img


def pause_sign(d):
    d.rectangle([13, 11, 16, 22], fill=(20, 90, 220, 255), outline=(10, 50, 140, 255))
    d.rectangle([19, 11, 22, 22], fill=(20, 90, 220, 255), outline=(10, 50, 140, 255))


def tick(d):
    d.line([(12, 16), (15, 20), (22, 10)], fill=(20, 160, 40, 255), width=3, joint="curve")


def cross(d):
    d.line([(13, 12), (22, 21)], fill=(210, 30, 30, 255), width=3)
    d.line([(13, 21), (22, 12)], fill=(210, 30, 30, 255), width=3)


# GIF frames are drawn in palette mode; index 0 is the transparent colour.
GIF_PALETTE = [
    (255, 0, 255),    # 0 transparent
    (168, 170, 175),  # 1 drive body
    (86, 88, 94),     # 2 outline
    (206, 208, 212),  # 3 label
    (70, 72, 78),     # 4 connector
    (60, 200, 60),    # 5 light
    (20, 160, 40),    # 6 arrow
]


def gif_frame(step):
    rgba = still(None)
    d = ImageDraw.Draw(rgba)
    top = 2 + step * 3           # the arrow moves down three pixels per frame
    d.rectangle([16, top, 19, top + 6], fill=GIF_PALETTE[6] + (255,))
    d.polygon([(13, top + 7), (22, top + 7), (17, top + 12), (18, top + 12)], fill=GIF_PALETTE[6] + (255,))
    frame = Image.new("P", (24, 24), 0)
    flat = []
    for c in GIF_PALETTE:
        flat.extend(c)
    flat.extend([0] * (768 - len(flat)))
    frame.putpalette(flat)
    lookup = {c: i for i, c in enumerate(GIF_PALETTE)}
    for y in range(24):
        for x in range(24):
            r, g, b, a = rgba.getpixel((x, y))
            frame.putpixel((x, y), lookup.get((r, g, b), 0) if a else 0)
    return frame


def draw_processing(path):
    frames = [gif_frame(i) for i in range(4)]
    frames[0].save(path, "GIF", save_all=True, append_images=frames[1:], duration=500, loop=0,
                   transparency=0, disposal=2, optimize=False)


# ---------------------------------------------------------------------------------------------
# Icon: nine images; 4- and 8-bit ones as BMP entries with a palette, 32-bit ones as BMP with
# alpha, and the 256 x 256 one as PNG.


def icon_picture(size):
    """Black square, columns of cyan ones and zeros, a silver circular arrow."""
    scale = 4
    big = size * scale
    img = Image.new("RGBA", (big, big), (0, 0, 0, 255))
    d = ImageDraw.Draw(img)
    cols = max(3, size // 8)
    cell = big / cols
    font = bold_font(max(6, int(cell * 0.9)))
    for c in range(cols):
        for r in range(cols):
            ch = "1" if (c * 7 + r * 3) % 5 < 2 else "0"
            d.text((c * cell + cell * 0.2, r * cell), ch, font=font, fill=(0, 200, 220, 255))
    m = big * 0.18
    w = max(scale * 2, int(big * 0.1))
    d.arc([m, m, big - m, big - m], start=20, end=320, fill=(200, 202, 208, 255), width=w)
    # Arrow head at the arc's end (320 degrees).
    import math
    cx = cy = big / 2
    rad = (big - 2 * m) / 2 - w / 2
    a = math.radians(320)
    ex, ey = cx + rad * math.cos(a), cy + rad * math.sin(a)
    h = w * 1.6
    d.polygon([(ex - h, ey - h * 0.2), (ex + h, ey - h * 0.2), (ex + h * 0.2, ey + h * 1.2)],
              fill=(200, 202, 208, 255))
    return img.resize((size, size), Image.LANCZOS)


def palette_for(img, colours):
    q = img.convert("RGB").quantize(colors=colours, method=Image.Quantize.MEDIANCUT)
    pal = q.getpalette()[: colours * 3]
    pal += [0] * (colours * 3 - len(pal))
    return q, pal


def bmp_entry(img, bits):
    size = img.width
    and_stride = ((size + 31) // 32) * 4
    and_mask = bytes(and_stride * size)          # all opaque
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    if bits == 32:
        rows = []
        for y in range(size - 1, -1, -1):
            row = bytearray()
            for x in range(size):
                r, g, b, a = img.getpixel((x, y))
                row += bytes((b, g, r, a))
            rows.append(bytes(row))
        return header + b"".join(rows) + and_mask
    colours = 1 << bits
    q, pal = palette_for(img, colours)
    table = b"".join(bytes((pal[i * 3 + 2], pal[i * 3 + 1], pal[i * 3], 0)) for i in range(colours))
    stride = ((size * bits + 31) // 32) * 4
    rows = []
    for y in range(size - 1, -1, -1):
        row = bytearray(stride)
        for x in range(size):
            v = q.getpixel((x, y))
            if bits == 8:
                row[x] = v
            else:
                row[x // 2] |= (v & 0x0F) << (4 if x % 2 == 0 else 0)
        rows.append(bytes(row))
    return header + table + b"".join(rows) + and_mask


def draw_icon(path):
    layout = [(32, 4), (16, 4), (48, 8), (32, 8), (16, 8), (256, 32), (48, 32), (32, 32), (16, 32)]
    entries = []
    for size, bits in layout:
        img = icon_picture(size)
        if size == 256:
            buf = io.BytesIO()
            img.save(buf, "PNG")
            data = buf.getvalue()
        else:
            data = bmp_entry(img, bits)
        entries.append((size, bits, data))
    out = bytearray(struct.pack("<HHH", 0, 1, len(entries)))
    offset = 6 + 16 * len(entries)
    for size, bits, data in entries:
        dim = 0 if size == 256 else size
        colours = 16 if bits == 4 else 0
        out += struct.pack("<BBBBHHII", dim, dim, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    for _, _, data in entries:
        out += data
    with open(path, "wb") as f:
        f.write(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "app", "pics")
    os.makedirs(out, exist_ok=True)
    draw_background(os.path.join(out, "bkg.png"))
    draw_icon(os.path.join(out, "icon.ico"))
    still(None).save(os.path.join(out, "status_idle.png"), "PNG")
    still(pause_sign).save(os.path.join(out, "status_pending.png"), "PNG")
    still(tick).save(os.path.join(out, "status_success.png"), "PNG")
    still(cross).save(os.path.join(out, "status_fail.png"), "PNG")
    draw_processing(os.path.join(out, "status_processing.gif"))


if __name__ == "__main__":
    main()
