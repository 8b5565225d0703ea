"""The common tasks of examples/, through the binding."""
import os
import shutil

import pytest

import tessera
from conftest import DATA

KEYS = DATA / "keysets"


def test_hash_a_file():
    digest = tessera.hash_file(DATA.parent.parent / "examples" / "data" / "abc.txt", "sha1")
    assert digest.hex() == "a9993e364706816aba3e25717850c26c9cd0d89d"


def test_encrypt_under_a_passphrase():
    message = b"Meet me at the usual place at ten."
    blob = tessera.seal_with_passphrase(message, "correct horse battery staple")
    assert message not in blob
    assert tessera.open_with_passphrase(blob, "correct horse battery staple") == message
    with pytest.raises(tessera.WrongKeyError) as wrong:
        tessera.open_with_passphrase(blob, "incorrect horse")
    assert wrong.value.status in (tessera.STATUS_WRONG_KEY, tessera.STATUS_BAD_DATA)


def test_wrap_a_key_for_an_rsa_recipient():
    # The task that takes a page of C.
    with tessera.Keyset(KEYS / "pubring.pgp") as pub:
        recipient = pub.public_key("alice")
    session = tessera.Cipher("3des", "cbc")
    session.generate_key()
    wrapped = tessera.export_key(recipient, session)
    with tessera.Keyset(KEYS / "secring.pgp") as sec:
        private = sec.key_for_object(wrapped, "alice pass phrase")
    unwrapped = tessera.import_key(wrapped, private)

    sent = session.encrypt(b"sixteen byte msg")
    unwrapped.iv = session.iv
    assert unwrapped.decrypt(sent) == b"sixteen byte msg"
    assert tessera.query_object(wrapped).objectType == tessera.OBJECT_PKC_KEY
    bits, label = private.key_details()
    assert bits > 0 and "Alice" in label
    # The public half cannot unwrap.
    with pytest.raises(tessera.TesseraError) as refused:
        tessera.import_key(wrapped, recipient)
    assert refused.value.status == tessera.STATUS_BAD_ARG3


def test_sign_and_verify():
    with tessera.Keyset(KEYS / "secring.pgp") as sec:
        signer = sec.private_key("alice", "alice pass phrase")
    signature = tessera.sign(signer, tessera.Hash("sha1", b"abc"))
    with tessera.Keyset(KEYS / "pubring.pgp") as pub:
        checker = pub.key_for_object(signature, private=False)
    tessera.verify(signature, checker, tessera.Hash("sha1", b"abc"))
    with pytest.raises(tessera.BadSignatureError):
        tessera.verify(signature, checker, tessera.Hash("sha1", b"abd"))


def test_read_a_keyring():
    with tessera.Keyset(KEYS / "pubring.pgp") as ring:
        names = []
        for key in ring:
            with key:
                names.append(key.key_details()[1])
                assert len(key.key_id) == 28
        assert any("Alice" in n for n in names) and any("Bob" in n for n in names)
        with ring.public_key("BOB") as bob:  # after the walk: searches start at the top
            assert "Bob" in bob.key_details()[1]
            assert ring.entry().entryType == tessera.KEY_ENTRY_PGP_PUBLIC
            assert ring.user_ids()
        with pytest.raises(tessera.NotFoundError):
            ring.public_key("nobody at all")


def test_generate_and_export_rsa():
    key = tessera.PublicKey("rsa").generate(1024)
    assert key.key_details()[0] == 1024
    assert key.export_public_pem().startswith("-----BEGIN PUBLIC KEY-----")
    assert key.export_private_pem("a pass phrase").startswith(
        "-----BEGIN ENCRYPTED PRIVATE KEY-----")


def _sqlite_driver():
    for d in ("/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc", "/usr/lib/odbc"):
        path = os.path.join(d, "libsqlite3odbc.so")
        if os.access(path, os.R_OK):
            return path
    return None


@pytest.mark.skipif(_sqlite_driver() is None, reason="no SQLite ODBC driver (libsqliteodbc)")
def test_store_keys_in_sqlite(tmp_path, monkeypatch):
    (tmp_path / "odbcinst.ini").write_text(f"[TesseraSQLite3]\nDriver={_sqlite_driver()}\n")
    (tmp_path / "odbc.ini").write_text(
        f"[keys]\nDriver=TesseraSQLite3\nDatabase={tmp_path / 'keys.db'}\n")
    monkeypatch.setenv("ODBCSYSINI", str(tmp_path))
    monkeypatch.setenv("ODBCINI", str(tmp_path / "odbc.ini"))
    dsn = "keys"
    with tessera.Keyset(KEYS / "pubring.pgp") as ring, \
            tessera.Keyset.database(dsn, writable=True) as db:
        db.create_table()
        for key in ring:
            with key:
                db.add_public_key(key)
    with tessera.Keyset.database(dsn) as db:
        with db.public_key("alice") as alice:
            assert "Alice" in alice.key_details()[1]
        with pytest.raises(tessera.TesseraError) as refused:
            db.delete_label("alice")
        assert refused.value.status == tessera.STATUS_READ_ONLY


def test_raw_signatures_and_oaep_match_openssl(tmp_path):
    # The binding's bare signatures verify with the openssl command, for RSA (PKCS #1 v1.5 and
    # PSS), ECDSA and Ed25519.
    import subprocess
    message = b"interop through the Python binding"
    (tmp_path / "msg").write_bytes(message)
    cases = [("rsa", 2048, None, ["-sha256"]),
             ("rsa", 2048, tessera.SIGNATURE_PSS, ["-sha256", "-sigopt", "rsa_padding_mode:pss"]),
             ("ecdsa", 256, None, ["-sha256"])]
    for algorithm, bits, form, flags in cases:
        key = tessera.PublicKey(algorithm).generate(bits)
        signature = tessera.sign_raw(key, message, form=form)
        tessera.verify_raw(signature, key, message, form=form)
        with pytest.raises(tessera.BadSignatureError):
            tessera.verify_raw(signature, key, message + b"!", form=form)
        (tmp_path / "key.pem").write_text(key.export_public_pem())
        (tmp_path / "sig").write_bytes(signature)
        subprocess.run(["openssl", "dgst", *flags, "-verify", str(tmp_path / "key.pem"),
                        "-signature", str(tmp_path / "sig"), str(tmp_path / "msg")],
                       check=True, capture_output=True)
    ed = tessera.PublicKey("ed25519").generate()
    signature = tessera.sign_raw(ed, message)
    assert len(signature) == 64
    (tmp_path / "key.pem").write_text(ed.export_public_pem())
    (tmp_path / "sig").write_bytes(signature)
    subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(tmp_path / "key.pem"),
                    "-rawin", "-in", str(tmp_path / "msg"), "-sigfile", str(tmp_path / "sig")],
                   check=True, capture_output=True)
    rsa = tessera.PublicKey("rsa").generate(2048)
    sealed = rsa.encrypt_oaep(b"session key", label=b"L")
    assert rsa.decrypt_oaep(sealed, label=b"L") == b"session key"
    with pytest.raises(tessera.WrongKeyError):
        rsa.decrypt_oaep(sealed, label=b"M")


def test_ecdh_agreement():
    a = tessera.PublicKey("ecdh").generate(256)
    b = tessera.PublicKey("ecdh").generate(256)
    assert a.agree(b.public_value()) == b.agree(a.public_value())
    with pytest.raises(tessera.BadDataError):
        a.agree(b"\x04" + bytes(64))
