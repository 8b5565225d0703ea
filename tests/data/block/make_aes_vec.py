#!/usr/bin/env python3
"""Writes tests/data/block/aes.vec from the NIST CAVP AESAVS response files.

Usage: make_aes_vec.py RSP_DIR > aes.vec (RSP_DIR: the ECB*, CBC*, OFB* and CFB128* .rsp files).
Encrypt and decrypt groups become one case each (the driver runs both directions); a case the
decrypt group repeats is written once.
"""
import pathlib
import sys

MODES = [("ECB", "ECB"), ("CBC", "CBC"), ("CFB128", "CFB"), ("OFB", "OFB")]
KINDS = ["GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"]


def cases(path):
    fields = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if "=" not in line:
            continue
        name, value = (part.strip() for part in line.split("=", 1))
        fields[name] = value.upper()
        if "PLAINTEXT" in fields and "CIPHERTEXT" in fields:
            yield fields.get("KEY"), fields.get("IV"), fields["PLAINTEXT"], fields["CIPHERTEXT"]
            fields = {}


def main():
    src = pathlib.Path(sys.argv[1])
    out = sys.stdout
    out.write("# AES known answers and multi-block messages: NIST CAVP, AES Algorithm Validation Suite\n")
    out.write("# (AESAVS) response files GFSbox, KeySbox, VarKey, VarTxt and MMT for 128-, 192- and\n")
    out.write("# 256-bit keys, ECB, CBC, CFB128 (full 128-bit feedback) and OFB, as carried by Debian 12's\n")
    out.write("# python3-cryptography-vectors 38.0.4; written by make_aes_vec.py beside this file.\n")
    for prefix, mode in MODES:
        out.write(f"\n[AES/{mode}]\n")
        seen = set()
        for kind in KINDS:
            for bits in (128, 192, 256):
                path = src / f"{prefix}{kind}{bits}.rsp"
                out.write(f"# {path.name}\n")
                for key, iv, plain, cipher in cases(path):
                    if (key, iv, plain, cipher) in seen:
                        continue
                    seen.add((key, iv, plain, cipher))
                    out.write(f"Key = {key}\n")
                    if iv is not None and mode != "ECB":
                        out.write(f"IV  = {iv}\n")
                    out.write(f"In  = {plain}\nOut = {cipher}\n")


main()
