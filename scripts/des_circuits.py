#!/usr/bin/env python3
"""Writes ciphers/des_sboxes.h: the eight DES S-boxes as circuits of three-input operations, for
the bitsliced DES. Each output bit is a multiplexer tree over three of the six inputs whose
leaves are functions of the other three; the split with the fewest operations (leaves and
multiplexers shared between the four outputs) is chosen per S-box. Every circuit is checked
against its table before it is written.

usage: scripts/des_circuits.py > ciphers/des_sboxes.h
"""
import itertools
import sys

SBOX = [
    [14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13],
    [15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9],
    [10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12],
    [7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14],
    [2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3],
    [12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13],
    [4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12],
    [13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11],
]


def output_bit(s, x, o):
    """Output bit o (0 = most significant) of S-box s for the six-bit input x (bit 5 first)."""
    row = ((x >> 4) & 2) | (x & 1)
    col = (x >> 1) & 15
    return (SBOX[s][16 * row + col] >> (3 - o)) & 1


def input_bit(x, i):
    return (x >> (5 - i)) & 1


class Circuit:
    def __init__(self):
        self.nodes = {}  # key -> name
        self.lines = []

    def node(self, key, expr):
        if key not in self.nodes:
            name = "t%d" % len(self.lines)
            self.nodes[key] = name
            self.lines.append((name, expr))
        return self.nodes[key]


def build(s, muxv, leafv):
    """Circuit for S-box s with mux variables muxv (outermost last) and leaf variables leafv."""
    c = Circuit()
    outs = []
    for o in range(4):
        # leaves: for each assignment of the mux variables, a function of the leaf variables
        level = []
        for m in range(8):
            imm = 0
            for l in range(8):
                x = 0
                for k in range(3):
                    x |= ((m >> k) & 1) << (5 - muxv[k])
                    x |= ((l >> (2 - k)) & 1) << (5 - leafv[k])
                imm |= output_bit(s, x, o) << l
            if imm == 0xF0:
                level.append("a%d" % leafv[0])
            elif imm == 0xCC:
                level.append("a%d" % leafv[1])
            elif imm == 0xAA:
                level.append("a%d" % leafv[2])
            elif imm == 0x00:
                level.append("zero")
            elif imm == 0xFF:
                level.append("ones")
            else:
                level.append(c.node(("leaf", imm), "V::template tern<0x%02X>(a%d, a%d, a%d)" % (
                    imm, leafv[0], leafv[1], leafv[2])))
        for k in range(3):  # mux variable k selects between pairs
            nxt = []
            for i in range(0, len(level), 2):
                lo, hi = level[i], level[i + 1]
                if lo == hi:
                    nxt.append(lo)
                else:
                    nxt.append(c.node(("mux", muxv[k], lo, hi),
                                      "V::template tern<0xCA>(a%d, %s, %s)" % (muxv[k], hi, lo)))
            level = nxt
        outs.append(level[0])
    return c, outs


def evaluate(c, outs, x):
    env = {"a%d" % i: input_bit(x, i) for i in range(6)}
    env["zero"], env["ones"] = 0, 1
    for name, expr in c.lines:
        imm = int(expr.split("<")[1].split(">")[0], 16)
        args = [env[a.strip()] for a in expr.split("(")[1].rstrip(")").split(",")]
        env[name] = (imm >> ((args[0] << 2) | (args[1] << 1) | args[2])) & 1
    return [env[o] for o in outs]


def main():
    out = sys.stdout
    out.write("// ciphers/des_sboxes.h: the DES S-boxes as circuits for the bitsliced DES, written by\n")
    out.write("// scripts/des_circuits.py (do not edit). V::tern<imm>(a, b, c) is the three-input operation\n")
    out.write("// whose result bit is bit (a << 2 | b << 1 | c) of imm; a0 is the S-box's first input bit.\n")
    out.write("// Each output is XORed into its half bit: o0 is the S-box's most significant output.\n")
    out.write("#pragma once\n\nnamespace des {\n")
    total = 0
    for s in range(8):
        best = None
        for muxv in itertools.permutations(range(6), 3):
            leafv = [i for i in range(6) if i not in muxv]
            c, outs = build(s, list(muxv), leafv)
            if best is None or len(c.lines) < len(best[0].lines):
                best = (c, outs)
        c, outs = best
        for x in range(64):
            assert evaluate(c, outs, x) == [output_bit(s, x, o) for o in range(4)], (s, x)
        total += len(c.lines)
        out.write("\n// %d operations\n" % len(c.lines))
        out.write("template <class V>\n")
        out.write("inline void sbox%d(V a0, V a1, V a2, V a3, V a4, V a5, V& o0, V& o1, V& o2, V& o3) noexcept {\n" % s)
        uses = " ".join(e for _, e in c.lines) + " " + " ".join(outs)
        if "zero" in uses:
            out.write("    const V zero = V::zero();\n")
        if "ones" in uses:
            out.write("    const V ones = V::ones();\n")
        for name, expr in c.lines:
            out.write("    const V %s = %s;\n" % (name, expr))
        for o in range(4):
            out.write("    o%d = o%d ^ %s;\n" % (o, o, outs[o]))
        out.write("}\n")
    out.write("\n} // namespace des\n")
    sys.stderr.write("%d operations in all\n" % total)


main()
