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


def test_aead_round_trip_and_tamper():
    for name, key_length in (("aes_gcm", 32), ("aes_gcm", 16), ("chacha20_poly1305", 32),
                             ("xchacha20_poly1305", 32)):
        with tessera.Aead(name, tessera.random_bytes(key_length)) as aead:
            nonce = aead.nonce()
            sealed = aead.seal(nonce, b"attack at dawn", b"header")
            assert len(sealed) == 14 + 16
            assert aead.open(nonce, sealed, b"header") == b"attack at dawn"
            for bad in (sealed[:-1] + bytes([sealed[-1] ^ 1]), bytes([sealed[0] ^ 1]) + sealed[1:]):
                with pytest.raises(tessera.BadSignatureError):
                    aead.open(nonce, bad, b"header")
            with pytest.raises(tessera.BadSignatureError):
                aead.open(nonce, sealed, b"headex")


def test_gcm_published_case():
    # NIST GCM test case 2 (AES-128, zero key and nonce, one zero block).
    with tessera.Aead("aes_gcm", bytes(16)) as gcm:
        sealed = gcm.seal(bytes(12), bytes(16))
    assert sealed.hex() == ("0388dace60b6a392f328c2b971b2fe78"
                            "ab6e47d42cec13bdf53a67b21257bddf")


def test_kdf_published_cases():
    # RFC 5869 case 1, RFC 6070 case 2 (PBKDF2-HMAC-SHA-1), RFC 7914's scrypt case 2.
    okm = tessera.hkdf(42, bytes([0x0b]) * 22, bytes(range(13)), bytes(range(0xf0, 0xfa)))
    assert okm.hex().startswith("3cb25f25faacd57a90434f64d0362f2a")
    assert tessera.pbkdf2(20, "password", b"salt", 2, "hmac_sha1").hex() == \
        "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"
    assert tessera.scrypt(64, "password", b"NaCl", 1024, 8, 16).hex().startswith(
        "fdbabe1c9d3472007856e7190d01e9fe")
    with pytest.raises(tessera.TesseraError):
        tessera.scrypt(16, "p", b"salt", 1 << 25, 8, 1)  # over the documented work cap
    assert len(tessera.argon2id(32, "password", b"somesalt", 1, 64, 1)) == 32
