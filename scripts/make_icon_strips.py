#!/usr/bin/env python3
"""Draws the icon strips of the device tree, the lists and the toolbar, and writes them as PNG.

    scripts/make_icon_strips.py [folder]      (default: resources/icons beside this script)

Writes IMGLIST_<n>.png and the disabled-look IMGLISTGY_<n>.png for n = 16, 22, 32, 48, 64:
8-bit RGBA (colour type 6), 69 square icons of n x n pixels side by side (1104 x 16 for the
16-pixel strip). The icons are drawn here from simple shapes on a 16 x 16 grid, antialiased by
4 x 4 supersampling; only the standard library is used (zlib, struct). The index of each icon
is the image number the tree, the lists and the toolbar use.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 22, 32, 48, 64)
COUNT = 69
SUPER = 4  # samples per pixel along each axis

# Colours (r, g, b); alpha is given per shape.
INK = (40, 44, 52)
PAPER = (250, 250, 246)
STEEL = (120, 130, 145)
STEEL_DARK = (70, 78, 92)
BLUE = (38, 104, 190)
BLUE_LIGHT = (120, 170, 230)
GREEN = (40, 150, 70)
RED = (200, 40, 40)
ORANGE = (235, 140, 30)
YELLOW = (245, 200, 60)
FOLDER = (232, 182, 72)
FOLDER_DARK = (190, 135, 40)
TEAL = (0, 122, 145)
PURPLE = (120, 70, 160)
GREY = (150, 150, 150)
ARC = (120, 200, 255)


class Canvas:
    """An RGBA float canvas of size x size pixels addressed in 16-unit icon coordinates."""

    def __init__(self, size):
        self.size = size
        self.scale = size / 16.0
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def _paint(self, inside, box, colour, alpha=1.0):
        x0, y0, x1, y1 = box
        s = self.scale
        px0, py0 = max(0, int(math.floor(x0 * s))), max(0, int(math.floor(y0 * s)))
        px1, py1 = min(self.size, int(math.ceil(x1 * s))), min(self.size, int(math.ceil(y1 * s)))
        step = 1.0 / (SUPER * s)
        offs = [(i + 0.5) * step for i in range(SUPER)]
        total = SUPER * SUPER
        r, g, b = colour
        for py in range(py0, py1):
            for px in range(px0, px1):
                ux, uy = px / s, py / s
                hits = sum(1 for oy in offs for ox in offs if inside(ux + ox, uy + oy))
                if not hits:
                    continue
                a = alpha * hits / total
                p = self.px[py * self.size + px]
                out_a = a + p[3] * (1 - a)
                if out_a <= 0:
                    continue
                for c, v in enumerate((r, g, b)):
                    p[c] = (v * a + p[c] * p[3] * (1 - a)) / out_a
                p[3] = out_a

    def rect(self, x0, y0, x1, y1, colour, alpha=1.0, radius=0.0):
        def inside(x, y):
            if not (x0 <= x < x1 and y0 <= y < y1):
                return False
            if radius <= 0:
                return True
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
        self._paint(inside, (x0, y0, x1, y1), colour, alpha)

    def frame(self, x0, y0, x1, y1, fill, border=INK, width=1.0, radius=0.0):
        self.rect(x0, y0, x1, y1, border, radius=radius)
        self.rect(x0 + width, y0 + width, x1 - width, y1 - width, fill,
                  radius=max(0.0, radius - width))

    def ellipse(self, cx, cy, rx, ry, colour, alpha=1.0):
        def inside(x, y):
            return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0
        self._paint(inside, (cx - rx, cy - ry, cx + rx, cy + ry), colour, alpha)

    def ring(self, cx, cy, r, width, colour, start=0.0, end=360.0, alpha=1.0):
        """An arc of a circle, angles in degrees clockwise from 3 o'clock."""
        def inside(x, y):
            d = math.hypot(x - cx, y - cy)
            if not (r - width / 2 <= d <= r + width / 2):
                return False
            ang = math.degrees(math.atan2(y - cy, x - cx)) % 360
            return (ang - start) % 360 <= (end - start) % 360 or end - start >= 360
        self._paint(inside, (cx - r - width, cy - r - width, cx + r + width, cy + r + width),
                    colour, alpha)

    def polygon(self, points, colour, alpha=1.0):
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        n = len(points)

        def inside(x, y):
            odd = False
            j = n - 1
            for i in range(n):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    odd = not odd
                j = i
            return odd
        self._paint(inside, (min(xs), min(ys), max(xs), max(ys)), colour, alpha)

    def line(self, x0, y0, x1, y1, width, colour, alpha=1.0):
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy) or 1.0

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (length * length)))
            return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= width / 2
        pad = width
        self._paint(inside, (min(x0, x1) - pad, min(y0, y1) - pad, max(x0, x1) + pad,
                             max(y0, y1) + pad), colour, alpha)

    def rgba(self):
        out = bytearray()
        for p in self.px:
            out += bytes([int(round(min(255, max(0, v)))) for v in p[:3]])
            out.append(int(round(p[3] * 255)))
        return out


# ---- building blocks ------------------------------------------------------------------------

def page(c, fill=PAPER, lines=True):
    c.polygon([(3, 1), (10, 1), (13, 4), (13, 15), (3, 15)], INK)
    c.polygon([(4, 2), (9.5, 2), (12, 4.5), (12, 14), (4, 14)], fill)
    c.polygon([(9.5, 1.5), (12.5, 4.5), (9.5, 4.5)], (200, 200, 200))
    if lines:
        for y in (7, 9, 11):
            c.rect(5.5, y, 10.5, y + 0.8, STEEL)


def arrow(c, x, y, direction, colour, size=1.0):
    """A thick arrow centred at (x, y) pointing 'up', 'down', 'left' or 'right'."""
    pts = [(0, -4), (4, 0), (1.6, 0), (1.6, 4), (-1.6, 4), (-1.6, 0), (-4, 0)]
    rot = {"up": lambda p: p, "down": lambda p: (p[0], -p[1]),
           "left": lambda p: (p[1], p[0]), "right": lambda p: (-p[1], p[0])}[direction]
    c.polygon([(x + rot(p)[0] * size, y + rot(p)[1] * size) for p in pts], colour)


def controller(c, panel=BLUE, badge=None):
    """A welding controller: a cabinet with a display, two knobs and a torch socket."""
    c.frame(1.5, 3, 14.5, 14, STEEL, STEEL_DARK, 0.8, 1.2)
    c.rect(3, 4.5, 13, 8, INK, radius=0.5)
    c.rect(3.6, 5.1, 12.4, 7.4, panel)
    c.ellipse(5, 11, 1.4, 1.4, INK)
    c.ellipse(5, 11, 0.8, 0.8, GREY)
    c.ellipse(9, 11, 1.4, 1.4, INK)
    c.ellipse(9, 11, 0.8, 0.8, GREY)
    c.rect(11.4, 10, 13, 12.2, RED, radius=0.4)
    c.rect(3, 14, 5, 15, STEEL_DARK)
    c.rect(11, 14, 13, 15, STEEL_DARK)
    if badge:
        badge(c)


def connector(c, body=STEEL, pins=YELLOW):
    """A serial port (9-pin D-sub seen from the front)."""
    c.polygon([(1, 4.5), (15, 4.5), (13, 11.5), (3, 11.5)], STEEL_DARK)
    c.polygon([(2.2, 5.5), (13.8, 5.5), (12.2, 10.5), (3.8, 10.5)], body)
    for i in range(5):
        c.ellipse(4.2 + i * 1.9, 7, 0.55, 0.55, pins)
    for i in range(4):
        c.ellipse(5.15 + i * 1.9, 9, 0.55, 0.55, pins)


def folder(c, open_=False):
    c.polygon([(1, 3), (6, 3), (7.5, 4.5), (15, 4.5), (15, 13.5), (1, 13.5)], FOLDER_DARK)
    if open_:
        c.polygon([(3, 6.5), (16, 6.5), (14, 13.5), (1, 13.5)], FOLDER)
    else:
        c.rect(1, 6, 15, 13.5, FOLDER)


def bin_(c, full):
    c.polygon([(3, 4), (13, 4), (12, 15), (4, 15)], STEEL_DARK)
    c.polygon([(4, 5), (12, 5), (11.2, 14), (4.8, 14)], (210, 215, 222))
    for x in (6, 8, 10):
        c.line(x, 6, x, 13, 0.7, STEEL)
    c.rect(2, 2.5, 14, 4, STEEL_DARK, radius=0.5)
    c.rect(6.5, 1.2, 9.5, 2.6, STEEL_DARK, radius=0.4)
    if full:
        c.polygon([(4.5, 4), (7, 0.8), (9, 2.5), (11.5, 0.5), (12, 4)], PAPER)
        c.line(4.5, 4, 7, 0.8, 0.5, INK)
        c.line(9, 2.5, 11.5, 0.5, 0.5, INK)


def letter_a(c, x, y, h, colour):
    w = h * 0.8
    c.line(x, y + h, x + w / 2, y, h * 0.16, colour)
    c.line(x + w / 2, y, x + w, y + h, h * 0.16, colour)
    c.line(x + w * 0.25, y + h * 0.62, x + w * 0.75, y + h * 0.62, h * 0.13, colour)


def digit_badge(c, text_colour, fill):
    c.ellipse(12, 12, 3.4, 3.4, fill)
    c.ellipse(12, 12, 2.6, 2.6, PAPER)
    c.ellipse(12, 12, 1.5, 1.5, text_colour)


def torch(c, colour=STEEL_DARK):
    """A welding torch with its arc."""
    c.line(2, 3, 8, 9, 2.2, colour)
    c.line(8, 9, 11, 10.5, 1.4, STEEL)
    c.polygon([(11, 9.2), (13.5, 11.5), (12.2, 12.8), (10, 11)], ORANGE)
    for a in range(0, 360, 45):
        r = math.radians(a)
        c.line(13.2, 13.2, 13.2 + 2 * math.cos(r), 13.2 + 2 * math.sin(r), 0.5, ARC)
    c.ellipse(13.2, 13.2, 1.0, 1.0, (255, 255, 230))


# ---- the icons by image number --------------------------------------------------------------

def i00(c):  # auto name: a label with a spark
    c.frame(1, 5, 12, 12, PAPER, INK, 0.8, 1)
    c.rect(2.5, 7.8, 9, 8.8, STEEL)
    c.rect(2.5, 9.8, 7, 10.6, STEEL)
    c.polygon([(13, 1), (13.8, 3.2), (16, 4), (13.8, 4.8), (13, 7), (12.2, 4.8), (10, 4),
               (12.2, 3.2)], YELLOW)


def i01(c):  # undo
    c.ring(8, 9, 4.5, 2, BLUE, 180, 360 + 90)
    c.polygon([(0.8, 9), (6.2, 9), (3.5, 13)], BLUE)


def i02(c):  # serial port in use
    connector(c)
    c.ellipse(13.5, 13.5, 2.2, 2.2, GREEN)


def i03(c):  # continuous measurement: gauge with a running needle
    c.ellipse(8, 9, 7, 7, INK)
    c.ellipse(8, 9, 6, 6, PAPER)
    c.ring(8, 9, 4.6, 1.2, GREEN, 180, 270)
    c.ring(8, 9, 4.6, 1.2, YELLOW, 270, 315)
    c.ring(8, 9, 4.6, 1.2, RED, 315, 360)
    c.line(8, 9, 11.5, 5, 1.1, RED)
    c.ellipse(8, 9, 1.2, 1.2, INK)
    c.ring(8, 9, 7.6, 0.8, BLUE, 200, 250)


def i04(c):  # measured values: a chart
    c.frame(1, 2, 15, 14, PAPER, INK, 0.8)
    for i, h in enumerate((4, 7, 5, 9)):
        c.rect(3 + i * 2.7, 12.5 - h, 4.8 + i * 2.7, 12.5, (GREEN, BLUE, ORANGE, TEAL)[i])


def i05(c):  # copy
    c.frame(1.5, 1.5, 10, 11, PAPER, INK, 0.8)
    c.frame(6, 5, 14.5, 14.5, PAPER, INK, 0.8)
    for y in (8, 10, 12):
        c.rect(7.5, y, 13, y + 0.8, STEEL)


def i06(c):  # cut: scissors
    c.ring(4.5, 12, 2.2, 1.1, RED)
    c.ring(11.5, 12, 2.2, 1.1, RED)
    c.line(5.8, 10.2, 11, 1.5, 1.2, STEEL_DARK)
    c.line(10.2, 10.2, 5, 1.5, 1.2, STEEL_DARK)


def i07(c):  # receive: arrow down into a tray
    c.rect(2, 11, 14, 14.5, STEEL_DARK, radius=1)
    c.rect(3.5, 11, 12.5, 12.8, STEEL)
    arrow(c, 8, 6, "down", GREEN, 1.15)


def i08(c):  # apply: check mark
    c.line(2.5, 8.5, 6.5, 12.5, 2.4, GREEN)
    c.line(6.5, 12.5, 13.5, 3.5, 2.4, GREEN)


def i09(c):  # new: page with a star
    page(c, lines=False)
    c.polygon([(12, 8), (12.9, 10.6), (15.6, 10.6), (13.4, 12.2), (14.2, 14.8), (12, 13.2),
               (9.8, 14.8), (10.6, 12.2), (8.4, 10.6), (11.1, 10.6)], YELLOW)


def i10(c):  # settings: gear
    for a in range(0, 360, 45):
        r = math.radians(a)
        c.line(8, 8, 8 + 6.3 * math.cos(r), 8 + 6.3 * math.sin(r), 2.4, STEEL_DARK)
    c.ellipse(8, 8, 4.8, 4.8, STEEL_DARK)
    c.ellipse(8, 8, 2, 2, PAPER)


def i11(c):  # part: a welding program sheet
    page(c)
    c.line(5.5, 5, 9, 5, 1, ORANGE)


def i12(c):
    folder(c)


def i13(c):
    folder(c, open_=True)


def i14(c):  # redo
    c.ring(8, 9, 4.5, 2, BLUE, 90 + 90 + 90, 360)
    c.ring(8, 9, 4.5, 2, BLUE, 180, 360)
    c.polygon([(15.2, 9), (9.8, 9), (12.5, 13)], BLUE)


def i15(c):  # group of parts: stacked sheets
    c.frame(1.5, 1, 10.5, 12, (225, 228, 235), INK, 0.8)
    c.frame(3.5, 2.5, 12.5, 13.5, (238, 240, 244), INK, 0.8)
    c.frame(5.5, 4, 14.5, 15, PAPER, INK, 0.8)
    for y in (7, 9, 11):
        c.rect(7, y, 13, y + 0.8, STEEL)


def i16(c):  # overlay: no answer
    c.ellipse(11.5, 11.5, 4.3, 4.3, PAPER)
    c.ellipse(11.5, 11.5, 3.6, 3.6, RED)
    c.line(9.8, 9.8, 13.2, 13.2, 1.1, PAPER)
    c.line(13.2, 9.8, 9.8, 13.2, 1.1, PAPER)


def i17(c):  # characteristic curve
    c.frame(1, 1.5, 15, 14.5, PAPER, INK, 0.8)
    pts = [(2.5 + i * 0.5, 12.5 - 9 * (1 - math.exp(-i / 7))) for i in range(23)]
    for a, b in zip(pts, pts[1:]):
        c.line(a[0], a[1], b[0], b[1], 1.1, BLUE)


def i18(c):  # gas: a cylinder
    c.rect(5, 4, 11, 15, TEAL, radius=2.5)
    c.rect(6, 5, 7, 13.5, (90, 190, 205))
    c.rect(6.8, 1.5, 9.2, 4, STEEL_DARK)
    c.rect(5.5, 1, 10.5, 2.2, STEEL_DARK, radius=0.5)


def i19(c):  # wire feeder: a spool
    c.ellipse(8, 8, 6.5, 6.5, STEEL_DARK)
    c.ellipse(8, 8, 5.2, 5.2, (205, 120, 60))
    for r in (4.2, 3.2):
        c.ring(8, 8, r, 0.35, (160, 85, 35))
    c.ellipse(8, 8, 1.6, 1.6, PAPER)


def i20(c):  # welding torch
    torch(c)


def i21(c):  # this PC: a monitor
    c.frame(1, 2, 15, 11.5, BLUE_LIGHT, INK, 1, 0.8)
    c.polygon([(3, 4), (8, 4), (3, 8)], (190, 215, 245))
    c.rect(6.5, 11.5, 9.5, 13.5, STEEL_DARK)
    c.rect(4, 13.5, 12, 15, STEEL_DARK, radius=0.5)


def i22(c):  # material: a metal bar
    c.polygon([(1, 8), (5, 4), (15, 4), (11, 8)], (200, 205, 214))
    c.polygon([(1, 8), (11, 8), (11, 13), (1, 13)], STEEL)
    c.polygon([(11, 8), (15, 4), (15, 9), (11, 13)], STEEL_DARK)


def i23(c):  # wire: a coil of wire
    for i in range(4):
        c.ring(4.5 + i * 2.3, 8, 3.2, 0.9, (190, 110, 50))


def i24(c):  # server: a tower
    c.frame(4, 1, 12, 15, STEEL, STEEL_DARK, 0.8, 0.8)
    for y in (3, 5.5):
        c.rect(5.5, y, 10.5, y + 1.4, STEEL_DARK)
    c.ellipse(8, 11, 1.2, 1.2, GREEN)
    c.rect(5.5, 13, 10.5, 13.6, STEEL_DARK)


def i25(c):  # serial port available, not in use
    connector(c, body=(190, 192, 196), pins=GREY)


def i26(c):  # paste: clipboard with a sheet
    c.rect(2, 2.5, 12, 15, (170, 120, 60), radius=1)
    c.rect(5, 1, 9, 4, STEEL_DARK, radius=0.6)
    c.frame(6, 6, 14.5, 15, PAPER, INK, 0.8)
    for y in (8.5, 10.5, 12.5):
        c.rect(7.5, y, 13, y + 0.8, STEEL)


def i27(c):  # print
    c.frame(4, 1, 12, 7, PAPER, INK, 0.8)
    c.rect(1, 6, 15, 12, STEEL_DARK, radius=1.2)
    c.rect(2, 7, 14, 11, STEEL, radius=0.8)
    c.frame(4, 10, 12, 15, PAPER, INK, 0.8)
    c.ellipse(12.5, 8.2, 0.7, 0.7, GREEN)


def i28(c):  # log job: a notebook with a pen line
    c.frame(2.5, 1, 13.5, 15, PAPER, INK, 0.8, 0.6)
    c.rect(2.5, 1, 4.5, 15, PURPLE)
    for y in (4, 6.5, 9, 11.5):
        c.rect(6, y, 12, y + 0.7, STEEL)


def i29(c):  # controller, compact kind
    controller(c, TEAL)


def controller_variant(panel, mark=None):
    def draw(c):
        controller(c, panel)
        if mark:
            mark(c)
    return draw


def mark_arc(c):
    for a in (-40, 0, 40):
        r = math.radians(a - 90)
        c.line(8, 6.2, 8 + 1.6 * math.cos(r), 6.2 + 1.6 * math.sin(r), 0.5, YELLOW)


def mark_plus(c):
    c.line(8, 5.2, 8, 7.4, 0.7, PAPER)
    c.line(6.9, 6.3, 9.1, 6.3, 0.7, PAPER)


def mark_net(c):
    for x in (5, 8, 11):
        c.ellipse(x, 6.3, 0.8, 0.8, PAPER)


def i34(c):  # controller with a booster
    controller(c, PURPLE)
    c.rect(12.3, 1, 15.5, 4.2, ORANGE, radius=0.6)


def i44(c):  # network of controllers
    c.line(2, 14.5, 14, 14.5, 0.9, INK)
    for x in (2.5, 8, 13.5):
        c.line(x, 11, x, 14.5, 0.8, INK)
        c.frame(x - 2.4, 5, x + 2.4, 11, STEEL, STEEL_DARK, 0.6, 0.5)
        c.rect(x - 1.6, 6, x + 1.6, 8, BLUE)


def i45(c):  # data device
    c.frame(2, 2, 14, 14, STEEL, STEEL_DARK, 0.8, 1)
    c.rect(3.5, 3.5, 12.5, 8, INK)
    for i, h in enumerate((2, 3.2, 1.4, 3.8)):
        c.rect(4 + i * 2.1, 7.6 - h, 5.4 + i * 2.1, 7.6, GREEN)
    c.ellipse(5, 11, 1, 1, GREEN)
    c.ellipse(8, 11, 1, 1, YELLOW)


def i49(c):  # controller of unknown type
    controller(c, GREY)
    c.ring(8, 6.1, 1.1, 0.5, INK, 180, 360 + 90)
    c.ellipse(8, 7.4, 0.3, 0.3, INK)


def i59(c):  # overlay: ping running (small clock)
    c.ellipse(11.5, 11.5, 4.3, 4.3, PAPER)
    c.ellipse(11.5, 11.5, 3.6, 3.6, BLUE)
    c.ellipse(11.5, 11.5, 2.7, 2.7, PAPER)
    c.line(11.5, 11.5, 11.5, 9.5, 0.7, INK)
    c.line(11.5, 11.5, 13, 12.3, 0.7, INK)


def i60(c):  # overlay: modified (differs from its counterpart)
    c.ellipse(11.5, 11.5, 4.3, 4.3, PAPER)
    c.ellipse(11.5, 11.5, 3.6, 3.6, ORANGE)
    c.rect(10.9, 9, 12.1, 12.3, PAPER)
    c.rect(10.9, 13, 12.1, 14.1, PAPER)


def i61(c):  # overlay: switched off
    c.ellipse(11.5, 11.5, 4.3, 4.3, PAPER)
    c.ring(11.5, 11.5, 2.9, 1.2, GREY)
    c.line(9.4, 13.6, 13.6, 9.4, 1.2, GREY)


def i62(c):  # send: controller being written
    controller(c, BLUE)
    c.ellipse(12, 4.5, 4, 4, PAPER)
    arrow(c, 12, 4.6, "up", ORANGE, 0.75)


def i63(c):  # controller being read
    controller(c, BLUE)
    c.ellipse(12, 4.5, 4, 4, PAPER)
    arrow(c, 12, 4.4, "down", GREEN, 0.75)


def i64(c):
    bin_(c, False)


def i65(c):
    bin_(c, True)


def i66(c):  # alarm messages: warning triangle
    c.polygon([(8, 1), (15.5, 14.5), (0.5, 14.5)], INK)
    c.polygon([(8, 3), (14, 13.5), (2, 13.5)], YELLOW)
    c.rect(7.2, 6, 8.8, 10.5, INK, radius=0.5)
    c.ellipse(8, 12, 0.9, 0.9, INK)


def i67(c):  # font larger
    letter_a(c, 1, 3, 11, INK)
    c.line(13, 2, 13, 7, 1.2, GREEN)
    c.line(10.5, 4.5, 15.5, 4.5, 1.2, GREEN)


def i68(c):  # font smaller
    letter_a(c, 2, 6, 8, INK)
    c.line(10.5, 4.5, 15.5, 4.5, 1.2, RED)


ICONS = {0: i00, 1: i01, 2: i02, 3: i03, 4: i04, 5: i05, 6: i06, 7: i07, 8: i08, 9: i09,
         10: i10, 11: i11, 12: i12, 13: i13, 14: i14, 15: i15, 16: i16, 17: i17, 18: i18,
         19: i19, 20: i20, 21: i21, 22: i22, 23: i23, 24: i24, 25: i25, 26: i26, 27: i27,
         28: i28, 29: i29, 34: i34, 44: i44, 45: i45, 49: i49, 59: i59, 60: i60, 61: i61,
         62: i62, 63: i63, 64: i64, 65: i65, 66: i66, 67: i67, 68: i68}

# The remaining numbers are controller kinds and their states: cabinets with panels of their
# own colour, some with a mark on the display.
_PANELS = [BLUE, TEAL, GREEN, PURPLE, ORANGE, RED, STEEL_DARK, (60, 140, 200)]
_MARKS = [None, mark_arc, mark_plus, mark_net]
for _n in range(COUNT):
    if _n not in ICONS:
        ICONS[_n] = controller_variant(_PANELS[_n % len(_PANELS)], _MARKS[(_n // 3) % len(_MARKS)])


# ---- PNG output -----------------------------------------------------------------------------

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def write_png(path, width, height, rgba):
    stride = width * 4
    raw = bytearray()
    prior = bytes(stride)
    for y in range(height):
        line = rgba[y * stride:(y + 1) * stride]
        # "Up" filter: neighbouring rows of an icon strip are alike, which deflate likes.
        raw.append(2)
        raw += bytes((line[i] - prior[i]) & 0xFF for i in range(stride))
        prior = line
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def disabled(rgba):
    """The disabled look: grey from the luminance, lifted and flattened, alpha kept."""
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        lum = 0.299 * out[i] + 0.587 * out[i + 1] + 0.114 * out[i + 2]
        g = int(round(96 + lum * 0.55))
        out[i] = out[i + 1] = out[i + 2] = g
    return out


def strip(size):
    width = size * COUNT
    rgba = bytearray(width * size * 4)
    for n in range(COUNT):
        c = Canvas(size)
        ICONS[n](c)
        icon = c.rgba()
        for y in range(size):
            dst = (y * width + n * size) * 4
            rgba[dst:dst + size * 4] = icon[y * size * 4:(y + 1) * size * 4]
    return width, rgba


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources", "icons")
    os.makedirs(folder, exist_ok=True)
    for size in SIZES:
        width, rgba = strip(size)
        write_png(os.path.join(folder, f"IMGLIST_{size}.png"), width, size, rgba)
        write_png(os.path.join(folder, f"IMGLISTGY_{size}.png"), width, size, disabled(rgba))


if __name__ == "__main__":
    main()
