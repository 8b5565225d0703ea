#!/usr/bin/python3
# Makes the keyset test fixtures in this directory with tools independent of the library:
# RSA keys from Python's `cryptography`, IDEA in 64-bit CFB from libgcrypt (through ctypes),
# RC4 from `cryptography`, MD5 and SHA-1 from hashlib, certificates and private keys from the
# openssl command line. Writes expected.txt with what the tests check the readers against.
# Run from anywhere: /usr/bin/python3 tests/data/keysets/make_fixtures.py
import ctypes
import hashlib
import os
import struct
import subprocess
import tempfile
import warnings

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
expected = []


def note(line):
    expected.append(line)


# ---------------------------------------------------------------- IDEA CFB-64 (libgcrypt)
gcry = ctypes.CDLL("libgcrypt.so.20")
gcry.gcry_check_version.restype = ctypes.c_char_p
gcry.gcry_check_version(None)
GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB = 1, 2


def idea_cfb_encrypt(key, iv, data):
    h = ctypes.c_void_p()
    assert gcry.gcry_cipher_open(ctypes.byref(h), GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, 0) == 0
    assert gcry.gcry_cipher_setkey(h, key, len(key)) == 0
    assert gcry.gcry_cipher_setiv(h, iv, len(iv)) == 0
    out = ctypes.create_string_buffer(len(data))
    assert gcry.gcry_cipher_encrypt(h, out, len(data), data, len(data)) == 0
    gcry.gcry_cipher_close(h)
    return out.raw


# ---------------------------------------------------------------- keyring packets
def mpi(value, bits=None):
    if bits is None:
        bits = value.bit_length()
    body = value.to_bytes((bits + 7) // 8, "big")
    return struct.pack(">H", bits) + body


def der_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der(tag, body):
    return bytes([tag]) + der_len(len(body)) + body


def der_int_bytes(b):
    return der(0x02, b)


def key_id(n_bytes, e_bytes):
    # The library's key identifier: a SHA-1 HashInfo over SEQUENCE { INTEGER n, INTEGER e }
    # written with exactly the value bytes (no sign byte added).
    enc = der(0x30, der_int_bytes(n_bytes) + der_int_bytes(e_bytes))
    return bytes.fromhex("301A0A0200CB0414") + hashlib.sha1(enc).digest()


def old_packet(ctb, body):
    if ctb & 3 == 0:
        assert len(body) < 256
        return bytes([ctb, len(body)]) + body
    if ctb & 3 == 1:
        return bytes([ctb]) + struct.pack(">H", len(body)) + body
    return bytes([ctb]) + struct.pack(">I", len(body)) + body


def new_packet(tag, body, form):
    n = len(body)
    if form == 1:
        assert n < 192
        length = bytes([n])
    elif form == 2:
        assert 192 <= n < 8384
        n2 = n - 192
        length = bytes([(n2 >> 8) + 192, n2 & 0xFF])
    else:
        length = b"\xff" + struct.pack(">I", n)
    return bytes([0xC0 | tag]) + length + body


def make_rsa(bits, e=65537):
    if e == 65537:
        k = rsa.generate_private_key(public_exponent=e, key_size=bits)
    else:  # cryptography only makes 3 and 65537; the openssl command line makes the rest
        pem = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}",
                      "-pkeyopt", f"rsa_keygen_pubexp:{e}")
        k = serialization.load_pem_private_key(pem, None)
    nums = k.private_numbers()
    p, q = sorted([nums.p, nums.q])  # the keyring stores p < q and u = p^-1 mod q
    return dict(n=nums.public_numbers.n, e=e, d=nums.d, p=p, q=q, u=pow(p, -1, q), bits=bits)


def key_body(version, k, algorithm=1):
    return bytes([version]) + struct.pack(">IH", 0x3A000000, 0) + bytes([algorithm]) + mpi(k["n"]) + mpi(k["e"])


def secret_body(version, k, pass_phrase, algorithm=1, oversize_d=False):
    body = key_body(version, k, algorithm)
    d_bits = 4104 if oversize_d else k["d"].bit_length()
    numbers = [(k["d"], d_bits), (k["p"], None), (k["q"], None), (k["u"], None)]
    clear = [mpi(v, b) for v, b in numbers]
    checksum = sum(sum(m) for m in clear) & 0xFFFF
    if pass_phrase is None:
        body += b"\x00" + b"".join(clear)
    else:
        idea_key = hashlib.md5(pass_phrase.encode()).digest()
        iv = os.urandom(8)
        body += b"\x01" + iv
        history = iv  # each number's CFB restarts with the last 8 ciphertext bytes as its IV
        for m in clear:
            ct = idea_cfb_encrypt(idea_key, history[-8:], m[2:])
            body += m[:2] + ct
            history += ct
    return body + struct.pack(">H", checksum)


def uid(text):
    return old_packet(0xB4, text.encode())


def signature():
    return old_packet(0x89, b"\x03\x05" + os.urandom(40))


def trust():
    return old_packet(0xB0, b"\x00")


def describe(label, k, uids):
    nb = k["n"].to_bytes((k["n"].bit_length() + 7) // 8, "big")
    eb = k["e"].to_bytes((k["e"].bit_length() + 7) // 8, "big")
    note(f"{label}.keyid = {key_id(nb, eb).hex().upper()}")
    note(f"{label}.n = {nb.hex()}")
    for i, u in enumerate(uids):
        note(f"{label}.uid{i + 1} = {u}")


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def keyrings():
    alice = make_rsa(768)
    dsa_like = make_rsa(512)  # numbers for a packet that claims algorithm 17 (DSA)
    vfour = make_rsa(512)
    long_uid_key = make_rsa(512, e=17)
    bob = make_rsa(1000, e=17)  # 500-bit primes: 63 value bytes, not whole CFB blocks
    carol = make_rsa(512)
    dave = make_rsa(512)
    long_name = ("Long User " + "x" * 255)[:240] + " <long@example.org>"
    long_name = long_name[:255]
    assert len(long_name) == 255
    alice_uids = ["Alice Example <alice@example.org>", "Alice A. <ALICE@EXAMPLE.COM>"]

    pub = b""
    pub += old_packet(0x99, key_body(3, alice)) + trust() + uid(alice_uids[0]) + trust()
    pub += signature() + trust() + uid(alice_uids[1]) + signature()
    pub += old_packet(0x99, key_body(3, dsa_like, algorithm=17)) + uid("Dsa Key <dsa@example.org>")
    pub += signature()
    pub += old_packet(0x99, key_body(4, vfour)) + uid("Vfour <v4@example.org>")
    pub += new_packet(2, os.urandom(60), 1) + new_packet(14, os.urandom(300), 2)
    pub += old_packet(0x99, key_body(2, long_uid_key)) + uid(long_name) + signature()
    pub += new_packet(2, os.urandom(20), 5)
    pub += old_packet(0x99, key_body(3, bob)) + uid("Bob Builder <bob@example.org>") + signature()
    write("pubring.pgp", pub)
    note("# pubring.pgp: Alice (two user IDs), a DSA-algorithm packet, a version-4 packet,")
    note("# a 255-byte user ID, Bob (1000 bits); new-format packets between keys")
    describe("alice", alice, alice_uids)
    describe("vfour", vfour, ["Vfour <v4@example.org>"])
    describe("long", long_uid_key, [long_name])
    describe("bob", bob, ["Bob Builder <bob@example.org>"])
    describe("dsa", dsa_like, ["Dsa Key <dsa@example.org>"])

    sec = b""
    sec += old_packet(0x95, secret_body(3, alice, "alice pass phrase")) + uid(alice_uids[0]) + uid(alice_uids[1])
    sec += old_packet(0x95, secret_body(3, dsa_like, None, algorithm=17)) + uid("Dsa Key <dsa@example.org>")
    sec += old_packet(0x95, secret_body(3, bob, "bob's pass")) + uid("Bob Builder <bob@example.org>")
    sec += old_packet(0x95, secret_body(3, carol, None)) + uid("Carol Clear <carol@example.org>")
    sec += old_packet(0x95, secret_body(3, dave, None, oversize_d=True)) + uid("Dave Oversize <dave@example.org>")
    sec += old_packet(0x95, secret_body(2, carol, "second carol")) + uid("Carol Again <carol2@example.org>")
    write("secring.pgp", sec)
    note("# secring.pgp: Alice (IDEA), a DSA-algorithm packet, Bob (IDEA, 63-byte primes),")
    note("# Carol in clear, Dave with a 4104-bit d, Carol again (IDEA, version 2)")
    note("alice.pass = alice pass phrase")
    note("bob.pass = bob's pass")
    note("carol2.pass = second carol")
    describe("carol", carol, ["Carol Clear <carol@example.org>"])
    describe("dave", dave, ["Dave Oversize <dave@example.org>"])


# ---------------------------------------------------------------- certificates
def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, input=stdin).stdout


CONFIG = """
[req]
distinguished_name = dn
prompt = no
string_mask = {mask}
[dn]
C = NZ
O = Tessera Test Keys
CN = {cn}
[v3]
basicConstraints = CA:FALSE
"""


def certificates(tmp):
    def conf(cn, mask="default"):
        path = os.path.join(tmp, "req.cnf")
        with open(path, "w") as f:
            f.write(CONFIG.format(cn=cn, mask=mask))
        return path

    key = os.path.join(tmp, "rsa.pem")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key)
    dsa = os.path.join(tmp, "dsa.pem")
    openssl("genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out", dsa + ".par")
    openssl("genpkey", "-paramfile", dsa + ".par", "-out", dsa)

    def cert(name, cn, mask="default", v1=False, signer=None):
        csr = os.path.join(tmp, "req.csr")
        openssl("req", "-new", "-key", key, "-config", conf(cn, mask), "-out", csr)
        args = ["x509", "-req", "-in", csr, "-days", "3650", "-outform", "DER", "-set_serial", "4242",
                "-sha256", "-signkey", signer or key]  # a DSA signer also becomes the subject key
        if not v1:
            args += ["-extfile", conf(cn, mask), "-extensions", "v3"]
        der_bytes = openssl(*args)
        write(name, der_bytes)
        return der_bytes

    v3 = cert("cert-rsa.der", "Tessera Test Certificate")
    v1 = cert("cert-v1.der", "Version One Certificate", v1=True)
    cert("cert-utf8.der", "UTF8 Name Certificate", mask="utf8only")
    cert("cert-dsa-signed.der", "DSA Signed Certificate", signer=dsa)
    # A version element holding 3: the INTEGER 2 inside [0] patched (signature not checked).
    marker = bytes.fromhex("a003020102")
    assert marker in v3 and v1.find(marker) < 0
    write("cert-version3.der", v3.replace(marker, bytes.fromhex("a003020103"), 1))

    pub = openssl("rsa", "-in", key, "-pubout", "-outform", "DER")
    modulus = openssl("rsa", "-in", key, "-noout", "-modulus").decode().strip().split("=")[1]
    nb = bytes.fromhex(modulus)
    note("# cert-rsa.der (version 3), cert-v1.der (no version element), cert-utf8.der,")
    note("# cert-dsa-signed.der (DSA key and signature), cert-version3.der; the others share")
    note("# one 1024-bit RSA subject key")
    note(f"cert.keyid = {key_id(nb, bytes.fromhex('010001')).hex().upper()}")
    note("cert.cn = Tessera Test Certificate")
    note("certv1.cn = Version One Certificate")
    assert pub

    # Private-key files: SEQUENCE { OCTET STRING "private-key", SEQUENCE { SEQUENCE { rc4, NULL },
    # OCTET STRING RC4(MD5(pass phrase), private key) } }.
    pkcs8 = openssl("pkcs8", "-topk8", "-nocrypt", "-in", key, "-outform", "DER")
    pkcs1 = openssl("rsa", "-in", key, "-traditional", "-outform", "DER")
    rc4_oid = bytes.fromhex("06082a864886f70d0304")

    def private_key_file(name, plain, pass_phrase, label=b"private-key"):
        k = hashlib.md5(pass_phrase.encode()).digest()
        enc = Cipher(algorithms.ARC4(k), None).encryptor().update(plain)
        body = der(0x04, label) + der(0x30, der(0x30, rc4_oid + b"\x05\x00") + der(0x04, enc))
        write(name, der(0x30, body))

    private_key_file("private-pkcs8.key", pkcs8, "key file pass")
    private_key_file("private-pkcs1.key", pkcs1, "key file pass")
    private_key_file("private-big.key", der(0x30, b"\x02\x01\x00" + b"\x00" * 8186), "key file pass")
    assert len(der(0x30, b"\x02\x01\x00" + b"\x00" * 8186)) == 8193
    # Passes the plausibility check (SEQUENCE of 128..8192 bytes opening with INTEGER 0) but
    # holds no RSA key.
    private_key_file("private-junk.key", der(0x30, b"\x02\x01\x00" + der(0x04, b"\x11" * 200)), "key file pass")
    note("# private-pkcs8.key / private-pkcs1.key: the same key; private-big.key: 8193 encrypted")
    note("# bytes; private-junk.key: plausible plaintext that is no key")
    note("privkey.pass = key file pass")
    note("privkey.p_greater_than_q = " + str(_p_greater(key)))


def _p_greater(key):
    with open(key, "rb") as f:
        k = serialization.load_pem_private_key(f.read(), None)
    n = k.private_numbers()
    return int(n.p > n.q)


def main():
    keyrings()
    with tempfile.TemporaryDirectory() as tmp:
        certificates(tmp)
    with open(os.path.join(HERE, "expected.txt"), "w") as f:
        f.write("# Expected values for the keyset fixtures, written by make_fixtures.py.\n")
        f.write("\n".join(expected) + "\n")


main()
