"""Published vectors through the binding: hashes, HMAC and AES."""
import pytest

import tessera
from conftest import DATA, vectors

HASHES = ["md2", "md4", "md5", "sha1", "ripemd160", "sha224", "sha256", "sha384", "sha512"]


@pytest.mark.parametrize("name", HASHES)
def test_hash_vectors(name):
    cases = vectors(DATA / "hash" / f"{name}.vec", ("Msg", "Digest"))
    assert cases
    for case in cases:
        msg = case["Msg"] * case.get("Repeat", 1)
        assert tessera.Hash(name, msg).digest() == case["Digest"]
        assert tessera.digest(name, msg) == case["Digest"]
        # The same in two pieces.
        h = tessera.Hash(name)
        h.update(msg[: len(msg) // 2]).update(msg[len(msg) // 2:])
        assert h.digest() == case["Digest"]


@pytest.mark.parametrize("name", ["md5", "sha1", "ripemd160", "sha224", "sha256", "sha384",
                                  "sha512"])
def test_hmac_vectors(name):
    cases = vectors(DATA / "hmac" / f"hmac_{name}.vec", ("Key", "Msg", "Tag"))
    assert cases
    for case in cases:
        mac = tessera.HMAC("hmac_" + name, case["Key"], case["Msg"])
        tag = mac.digest()[: len(case["Tag"])]
        assert tag == case["Tag"]
        assert tessera.mac("hmac_" + name, case["Key"], case["Msg"])[: len(tag)] == tag


def test_aes_ecb_vectors():
    cases = vectors(DATA / "block" / "aes.vec", ("Key", "In", "Out"), "AES/ECB")
    assert len(cases) > 100
    for case in cases:
        with tessera.Cipher("aes", "ecb", key=case["Key"]) as c:
            assert c.encrypt(case["In"]) == case["Out"]
        with tessera.Cipher("aes", "ecb", key=case["Key"]) as c:
            assert c.decrypt(case["Out"]) == case["In"]


def test_cbc_round_trip_and_iv():
    key = tessera.random_bytes(32)
    plain = bytes(range(64))
    with tessera.Cipher("aes", "cbc", key=key) as enc:
        sealed = enc.encrypt(plain)
        iv = enc.iv
    assert len(iv) == 16 and sealed != plain
    with tessera.Cipher("aes", "cbc", key=key) as dec:
        dec.iv = iv
        assert dec.decrypt(sealed) == plain
