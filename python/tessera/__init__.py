"""Python binding of libtessera: ciphers, hashes, HMAC, RSA, key exchange and signature objects,
keysets and random bytes, over the library's C interface.

Statuses become exceptions (TesseraError and its subclasses, carrying the status and its text);
data goes in and comes out as bytes; contexts and keysets are context managers and are released
when they are garbage collected.
"""
from __future__ import annotations

import ctypes
import os
from typing import Iterator, Optional, Union

from . import _constants as C
from ._lib import (
    AeadParameters,
    Argon2Parameters,
    OaepParams,
    SignatureParams,
    ARG_NO_PARAMETER,
    ARG_NONE_STRING,
    KEYSET_GET_FIRST,
    KEYSET_GET_NEXT,
    KeysetDatabaseSettings,
    KeysetEntry,
    ObjectInfo,
    QueryInfo,
    lib,
)
from ._constants import *  # noqa: F401,F403  (the header's identifiers, statuses and sizes)

Bytes = Union[bytes, bytearray, memoryview]
Algorithm = Union[int, str]

__all__ = [
    "TesseraError", "BadSignatureError", "BadDataError", "NotFoundError", "WrongKeyError",
    "NotAvailableError", "status_text", "version", "algorithm_available", "random_bytes",
    "add_random", "digest", "mac", "hkdf", "pbkdf2", "scrypt", "argon2id", "Aead", "Context", "Cipher", "Hash", "HMAC", "PublicKey", "Keyset", "hash_file",
    "export_key", "import_key", "sign", "verify", "query_object", "seal_with_passphrase",
    "open_with_passphrase", "sign_raw", "verify_raw",
]

# ----------------------------------------------------------------------------------------------
# Statuses

_STATUS_NAMES = {v: k for k, v in vars(C).items() if k.startswith("STATUS_")}


def status_text(status: int) -> str:
    """The library's English text for a status (its name where the library has no text)."""
    text = getattr(lib, "cryptStatusText", None)
    if text is not None:
        got = text(status)
        if got:
            return got.decode()
    return _STATUS_NAMES.get(status, f"status {status}")


class TesseraError(Exception):
    """A call returned a failure status: `status` is the number, `text` what it means."""

    def __init__(self, status: int, call: str = ""):
        self.status = status
        self.text = status_text(status)
        self.call = call
        super().__init__(f"{call}: {self.text} ({status})" if call else f"{self.text} ({status})")


class BadSignatureError(TesseraError):
    """A signature, MAC tag or comparison did not match (STATUS_BAD_SIGNATURE)."""


class BadDataError(TesseraError):
    """Malformed or corrupt input (STATUS_BAD_DATA)."""


class NotFoundError(TesseraError):
    """No key or entry matched (STATUS_NOT_FOUND)."""


class WrongKeyError(TesseraError):
    """The key or pass phrase does not fit (STATUS_WRONG_KEY)."""


class NotAvailableError(TesseraError):
    """The algorithm, mode or operation is not available (STATUS_NO_ALGO, STATUS_NO_MODE,
    STATUS_NOT_AVAILABLE)."""


_ERRORS = {
    C.STATUS_BAD_SIGNATURE: BadSignatureError,
    C.STATUS_BAD_DATA: BadDataError,
    C.STATUS_NOT_FOUND: NotFoundError,
    C.STATUS_WRONG_KEY: WrongKeyError,
    C.STATUS_NO_ALGO: NotAvailableError,
    C.STATUS_NO_MODE: NotAvailableError,
    C.STATUS_NOT_AVAILABLE: NotAvailableError,
}


def _check(status: int, call: str) -> int:
    if status < 0:
        raise _ERRORS.get(status, TesseraError)(status, call)
    return status


# ----------------------------------------------------------------------------------------------
# Names

_ALGORITHMS = {k[5:].lower(): v for k, v in vars(C).items()
               if k.startswith("ALGO_") and k not in ("ALGO_LAST", "ALGO_NONE")}
_ALGORITHMS.update({"sha1": C.ALGO_SHA, "hmac_sha1": C.ALGO_HMAC_SHA, "tripledes": C.ALGO_3DES})
_MODES = {k[5:].lower(): v for k, v in vars(C).items()
          if k.startswith("MODE_") and k != "MODE_LAST"}


def _algorithm(algorithm: Algorithm) -> int:
    if isinstance(algorithm, int):
        return algorithm
    key = algorithm.lower().replace("-", "_")
    if key not in _ALGORITHMS:
        raise ValueError(f"unknown algorithm {algorithm!r}")
    return _ALGORITHMS[key]


def _mode(mode: Algorithm) -> int:
    if isinstance(mode, int):
        return mode
    key = mode.lower()
    if key not in _MODES:
        raise ValueError(f"unknown mode {mode!r}")
    return _MODES[key]


def _buffer(data: Bytes) -> ctypes.Array:
    data = bytes(data)
    return ctypes.create_string_buffer(data, len(data))


def _cstr(text: Optional[Union[str, bytes]]) -> Optional[bytes]:
    if text is None:
        return None
    return text.encode() if isinstance(text, str) else bytes(text)


# ----------------------------------------------------------------------------------------------
# The library


def version() -> tuple[int, int, int]:
    """The library's (major, minor, patch) version."""
    v = [ctypes.c_int() for _ in range(3)]
    _check(lib.cryptGetVersion(*(ctypes.byref(x) for x in v)), "cryptGetVersion")
    return (v[0].value, v[1].value, v[2].value)


def algorithm_available(algorithm: Algorithm, mode: Optional[Algorithm] = None) -> bool:
    """Whether the library offers an algorithm (and, if given, that mode of it)."""
    if mode is None:
        return lib.cryptAlgoAvailable(_algorithm(algorithm)) == C.STATUS_OK
    return lib.cryptModeAvailable(_algorithm(algorithm), _mode(mode)) == C.STATUS_OK


def random_bytes(n: int) -> bytes:
    """n bytes from the library's random pool."""
    out = bytearray(n)
    for i in range(n):
        out[i] = _check(lib.getRandomByte(), "getRandomByte")
    return bytes(out)


def add_random(data: Bytes) -> None:
    """Mixes caller-supplied data into the random pool."""
    buf = _buffer(data)
    _check(lib.cryptAddRandom(buf, len(buf)), "cryptAddRandom")


# ----------------------------------------------------------------------------------------------
# Contexts


class _Handle:
    """An object of the library behind a handle: released by close(), a with block or garbage
    collection; the subclass names its kind and the call that releases it."""

    _handle = 0
    _kind = "object"
    _release = ("", None)

    @property
    def handle(self) -> int:
        """The library's handle, for calls the binding does not wrap."""
        if not self._handle:
            raise ValueError(f"the {self._kind} is closed")
        return self._handle

    def close(self) -> None:
        """Releases the object (a context's key is wiped); closing twice does nothing."""
        if self._handle:
            handle, self._handle = self._handle, 0
            name, release = self._release
            _check(release(handle), name)

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Context(_Handle):
    """An encryption context: one algorithm and mode, its key and state."""

    _kind = "context"
    _release = ("cryptDestroyContext", lib.cryptDestroyContext)

    def __init__(self, algorithm: Algorithm, mode: Algorithm = C.MODE_NONE):
        handle = ctypes.c_int()
        _check(lib.cryptCreateContextEx(ctypes.byref(handle), _algorithm(algorithm), _mode(mode),
                                        ARG_NO_PARAMETER), "cryptCreateContextEx")
        self._handle = handle.value

    @classmethod
    def _adopt(cls, handle: int) -> "Context":
        ctx = cls.__new__(cls)
        ctx._handle = handle
        return ctx

    def query(self) -> QueryInfo:
        """The context's QueryInfo record (algorithm, mode, sizes, hash value, key identifier)."""
        info = QueryInfo()
        _check(lib.cryptQueryContext(self.handle, ctypes.byref(info)), "cryptQueryContext")
        return info

    @property
    def algorithm_name(self) -> str:
        return self.query().algorithmName.decode()

    @property
    def key_id(self) -> bytes:
        info = self.query()
        return bytes(info.keyId[: info.keyIdLength])

    def key_details(self) -> tuple[int, str]:
        """(key size in bits, label) of the loaded key."""
        bits = ctypes.c_int()
        label = ctypes.create_string_buffer(1024)
        _check(lib.cryptQueryKeyDetails(self.handle, ctypes.byref(bits), label, len(label)),
               "cryptQueryKeyDetails")
        return bits.value, label.value.decode(errors="replace")

    def load_key(self, key: Bytes) -> None:
        buf = _buffer(key)
        _check(lib.cryptLoadContext(self.handle, buf, len(buf)), "cryptLoadContext")

    def generate_key(self, length: int = C.ARG_DEFAULT) -> None:
        """A fresh key from the random pool (bytes for a conventional key, bits for RSA)."""
        _check(lib.cryptGenerateContextEx(self.handle, length), "cryptGenerateContextEx")

    def derive_key(self, passphrase: Union[str, Bytes], hash_algorithm: Algorithm = C.ARG_DEFAULT,
                   iterations: int = C.ARG_DEFAULT) -> None:
        """A key derived from a pass phrase by iterated hashing, as the library's objects do."""
        phrase = _buffer(_cstr(passphrase) if isinstance(passphrase, str) else passphrase)
        _check(lib.cryptDeriveKeyEx(self.handle, phrase, len(phrase), _algorithm(hash_algorithm),
                                    iterations), "cryptDeriveKeyEx")

    def _apply(self, fn, name: str, data: Bytes) -> bytes:
        buf = _buffer(data)
        _check(fn(self.handle, buf, len(buf)), name)
        return buf.raw


class Cipher(Context):
    """A conventional cipher in a mode: Cipher("aes", "cbc")."""

    def __init__(self, algorithm: Algorithm, mode: Algorithm = "cbc", key: Optional[Bytes] = None):
        super().__init__(algorithm, mode)
        if key is not None:
            self.load_key(key)

    @property
    def iv(self) -> bytes:
        """The IV in use (generated at the first encryption when none was loaded)."""
        size = self.query().ivSize
        buf = ctypes.create_string_buffer(16)
        _check(lib.cryptRetrieveIV(self.handle, buf), "cryptRetrieveIV")
        return buf.raw[:size]

    @iv.setter
    def iv(self, value: Bytes) -> None:
        buf = _buffer(value)
        _check(lib.cryptLoadIV(self.handle, buf, len(buf)), "cryptLoadIV")

    def encrypt(self, data: Bytes) -> bytes:
        return self._apply(lib.cryptEncrypt, "cryptEncrypt", data)

    def decrypt(self, data: Bytes) -> bytes:
        return self._apply(lib.cryptDecrypt, "cryptDecrypt", data)


class Hash(Context):
    """A hash: Hash("sha256", b"data").hexdigest()."""

    def __init__(self, algorithm: Algorithm = "sha256", data: Bytes = b""):
        super().__init__(algorithm, C.MODE_NONE)
        self._done = False
        self.update(data)

    def update(self, data: Bytes) -> "Hash":
        if self._done:
            raise ValueError("the hash is complete")
        if len(data):
            self._apply(lib.cryptEncrypt, "cryptEncrypt", data)
        return self

    def digest(self) -> bytes:
        """The hash value; completes the hash (later updates are refused)."""
        if not self._done:
            empty = ctypes.create_string_buffer(1)
            _check(lib.cryptEncrypt(self.handle, empty, 0), "cryptEncrypt")
            self._done = True
        info = self.query()
        return bytes(info.hashValue[: info.blockSize])

    def hexdigest(self) -> str:
        return self.digest().hex()


class HMAC(Hash):
    """A keyed hash: HMAC("hmac_sha256", key, data).digest()."""

    def __init__(self, algorithm: Algorithm = "hmac_sha256", key: Bytes = b"", data: Bytes = b""):
        Context.__init__(self, algorithm, C.MODE_NONE)
        self._done = False
        self.load_key(key)
        self.update(data)

    def verify(self, tag: Bytes) -> None:
        """Compares the tag with the expected one in constant time; BadSignatureError if not."""
        mine = self.digest()
        if len(tag) != len(mine):
            raise BadSignatureError(C.STATUS_BAD_SIGNATURE, "HMAC.verify")
        a, b = _buffer(mine), _buffer(tag)
        _check(lib.cryptCompareConstantTime(a, b, len(mine)), "cryptCompareConstantTime")


class PublicKey(Context):
    """A public-key context (RSA, Diffie-Hellman, ECDSA, ECDH, Ed25519, X25519):
    PublicKey("rsa").generate(3072), PublicKey("ecdsa").generate(256)."""

    def __init__(self, algorithm: Algorithm = "rsa"):
        super().__init__(algorithm, C.MODE_PKC)

    def public_value(self) -> bytes:
        """An EC key's public point, uncompressed (04 || X || Y)."""
        length = ctypes.c_int()
        _check(lib.cryptGetPublicValue(self.handle, None, ctypes.byref(length)),
               "cryptGetPublicValue")
        buf = ctypes.create_string_buffer(length.value)
        _check(lib.cryptGetPublicValue(self.handle, buf, ctypes.byref(length)),
               "cryptGetPublicValue")
        return buf.raw[: length.value]

    def agree(self, peer_value: Bytes) -> bytes:
        """ECDH: the shared x-coordinate with a peer's uncompressed point."""
        peer = _buffer(peer_value)
        length = ctypes.c_int()
        _check(lib.cryptAgreeKey(self.handle, peer, len(peer), None, ctypes.byref(length)),
               "cryptAgreeKey")
        buf = ctypes.create_string_buffer(length.value)
        _check(lib.cryptAgreeKey(self.handle, peer, len(peer), buf, ctypes.byref(length)),
               "cryptAgreeKey")
        return buf.raw[: length.value]

    @staticmethod
    def _oaep(hash_algorithm: Algorithm, label: Bytes):
        lab = _buffer(label)
        params = OaepParams(_algorithm(hash_algorithm), C.ARG_DEFAULT,
                            ctypes.cast(lab, ctypes.c_void_p) if len(lab) else None, len(lab))
        return params, lab

    def encrypt_oaep(self, message: Bytes, hash_algorithm: Algorithm = "sha256",
                     label: Bytes = b"") -> bytes:
        """RSA-OAEP encryption with MGF1 over the same hash."""
        params, _lab = self._oaep(hash_algorithm, label)
        buf = _buffer(message)
        length = ctypes.c_int()
        _check(lib.cryptEncryptOaep(self.handle, ctypes.byref(params), buf, len(buf), None,
                                    ctypes.byref(length)), "cryptEncryptOaep")
        out = ctypes.create_string_buffer(length.value)
        _check(lib.cryptEncryptOaep(self.handle, ctypes.byref(params), buf, len(buf), out,
                                    ctypes.byref(length)), "cryptEncryptOaep")
        return out.raw[: length.value]

    def decrypt_oaep(self, ciphertext: Bytes, hash_algorithm: Algorithm = "sha256",
                     label: Bytes = b"") -> bytes:
        """RSA-OAEP decryption; every malformed ciphertext is WrongKeyError."""
        params, _lab = self._oaep(hash_algorithm, label)
        buf = _buffer(ciphertext)
        length = ctypes.c_int()
        _check(lib.cryptDecryptOaep(self.handle, ctypes.byref(params), buf, len(buf), None,
                                    ctypes.byref(length)), "cryptDecryptOaep")
        out = ctypes.create_string_buffer(max(length.value, 1))
        _check(lib.cryptDecryptOaep(self.handle, ctypes.byref(params), buf, len(buf), out,
                                    ctypes.byref(length)), "cryptDecryptOaep")
        return out.raw[: length.value]

    def generate(self, bits: int = C.ARG_DEFAULT) -> "PublicKey":
        self.generate_key(bits)
        return self

    def export_public_pem(self) -> str:
        """The public key as a SubjectPublicKeyInfo PEM text."""
        length = ctypes.c_int()
        _check(lib.cryptExportPublicKey(None, ctypes.byref(length), self.handle),
               "cryptExportPublicKey")
        buf = ctypes.create_string_buffer(length.value)
        _check(lib.cryptExportPublicKey(buf, ctypes.byref(length), self.handle),
               "cryptExportPublicKey")
        return buf.raw[: length.value].decode()

    def export_private_pem(self, passphrase: Union[str, Bytes]) -> str:
        """The private key as an encrypted PKCS #8 PEM text under a pass phrase."""
        phrase = _buffer(_cstr(passphrase) if isinstance(passphrase, str) else passphrase)
        length = ctypes.c_int()
        _check(lib.cryptExportPrivateKey(None, ctypes.byref(length), self.handle, phrase,
                                         len(phrase)), "cryptExportPrivateKey")
        buf = ctypes.create_string_buffer(length.value)
        _check(lib.cryptExportPrivateKey(buf, ctypes.byref(length), self.handle, phrase,
                                         len(phrase)), "cryptExportPrivateKey")
        return buf.raw[: length.value].decode()


def digest(algorithm: Algorithm, data: Bytes) -> bytes:
    """The hash of data in one call, without a context: digest("sha256", b"abc")."""
    buf = _buffer(data)
    out = ctypes.create_string_buffer(C.HASH_MAX_SIZE)
    length = ctypes.c_int()
    _check(lib.cryptHashBuffer(_algorithm(algorithm), buf, len(buf), out, ctypes.byref(length)),
           "cryptHashBuffer")
    return out.raw[: length.value]


def mac(algorithm: Algorithm, key: Bytes, data: Bytes) -> bytes:
    """The HMAC tag of data under key in one call: mac("hmac_sha256", key, b"message")."""
    algorithm = _algorithm(algorithm)
    info = QueryInfo()
    _check(lib.cryptQueryAlgoMode(algorithm, C.MODE_NONE, ctypes.byref(info)),
           "cryptQueryAlgoMode")
    k, buf = _buffer(key), _buffer(data)
    out = ctypes.create_string_buffer(C.HASH_MAX_SIZE)
    _check(lib.cryptMacBuffer(algorithm, k, len(k), buf, len(buf), out), "cryptMacBuffer")
    return out.raw[: info.blockSize]


class Aead(Context):
    """Authenticated encryption: Aead("aes_gcm", key) (also "chacha20_poly1305",
    "xchacha20_poly1305"). seal returns the ciphertext with the tag after it; open checks the tag
    first and raises BadSignatureError, releasing nothing, when the data or the associated data
    was changed. Never seal two messages under one key with the same nonce: use nonce()."""

    def __init__(self, algorithm: Algorithm, key: Optional[Bytes] = None):
        super().__init__(algorithm, C.MODE_AEAD)
        if key is not None:
            self.load_key(key)

    def sizes(self) -> tuple[int, int]:
        """(default nonce length, tag length) in bytes."""
        n, t = ctypes.c_int(), ctypes.c_int()
        _check(lib.cryptAeadSizes(self.handle, ctypes.byref(n), ctypes.byref(t)), "cryptAeadSizes")
        return n.value, t.value

    def nonce(self) -> bytes:
        """A fresh random nonce of the default length (counted against the key's limit)."""
        length = self.sizes()[0]
        buf = ctypes.create_string_buffer(length)
        _check(lib.cryptAeadNonce(self.handle, buf, length), "cryptAeadNonce")
        return buf.raw

    @staticmethod
    def _parameters(nonce_buf, aad_buf) -> AeadParameters:
        return AeadParameters(ctypes.cast(nonce_buf, ctypes.c_void_p), len(nonce_buf),
                              ctypes.cast(aad_buf, ctypes.c_void_p) if len(aad_buf) else None,
                              len(aad_buf))

    def seal(self, nonce: Bytes, data: Bytes, aad: Bytes = b"") -> bytes:
        n, a, buf = _buffer(nonce), _buffer(aad), _buffer(data)
        tag = ctypes.create_string_buffer(C.AEAD_TAG_MAX)
        params = self._parameters(n, a)
        _check(lib.cryptAeadSeal(self.handle, ctypes.byref(params), buf, buf, len(buf), tag),
               "cryptAeadSeal")
        return buf.raw + tag.raw[: self.sizes()[1]]

    def open(self, nonce: Bytes, sealed: Bytes, aad: Bytes = b"") -> bytes:
        tag_length = self.sizes()[1]
        sealed = bytes(sealed)
        if len(sealed) < tag_length:
            raise BadSignatureError(C.STATUS_BAD_SIGNATURE, "Aead.open")
        n, a = _buffer(nonce), _buffer(aad)
        buf = _buffer(sealed[: len(sealed) - tag_length])
        tag = _buffer(sealed[len(sealed) - tag_length:])
        params = self._parameters(n, a)
        _check(lib.cryptAeadOpen(self.handle, ctypes.byref(params), buf, buf, len(buf), tag),
               "cryptAeadOpen")
        return buf.raw


def _phrase(value: Union[str, Bytes]) -> ctypes.Array:
    return _buffer(value.encode() if isinstance(value, str) else value)


def hkdf(length: int, secret: Bytes, salt: Bytes = b"", info: Bytes = b"",
         algorithm: Algorithm = "hmac_sha256") -> bytes:
    """HKDF (extract and expand) over an HMAC algorithm."""
    out = ctypes.create_string_buffer(length)
    s, sa, i = _buffer(secret), _buffer(salt), _buffer(info)
    _check(lib.cryptHkdf(out, length, s, len(s), sa, len(sa), i, len(i), _algorithm(algorithm)),
           "cryptHkdf")
    return out.raw


def pbkdf2(length: int, passphrase: Union[str, Bytes], salt: Bytes, iterations: int,
           algorithm: Algorithm = "hmac_sha256") -> bytes:
    """PBKDF2 over HMAC-SHA-1, -SHA-256 or -SHA-512."""
    out = ctypes.create_string_buffer(length)
    p, sa = _phrase(passphrase), _buffer(salt)
    _check(lib.cryptPbkdf2(out, length, p, len(p), sa, len(sa), _algorithm(algorithm), iterations),
           "cryptPbkdf2")
    return out.raw


def scrypt(length: int, passphrase: Union[str, Bytes], salt: Bytes, n: int = 1 << 16,
           r: int = 8, p: int = 1) -> bytes:
    """scrypt, within the library's documented caps."""
    out = ctypes.create_string_buffer(length)
    ph, sa = _phrase(passphrase), _buffer(salt)
    _check(lib.cryptScrypt(out, length, ph, len(ph), sa, len(sa), n, r, p), "cryptScrypt")
    return out.raw


def argon2id(length: int, passphrase: Union[str, Bytes], salt: Bytes, passes: int = 3,
             memory_kib: int = 1 << 16, parallelism: int = 4) -> bytes:
    """Argon2id; the defaults are RFC 9106's second recommended option."""
    out = ctypes.create_string_buffer(length)
    ph, sa = _phrase(passphrase), _buffer(salt)
    params = Argon2Parameters(passes, memory_kib, parallelism, 0, None, None, 0)
    _check(lib.cryptArgon2id(out, length, ph, len(ph), sa, len(sa), ctypes.byref(params)),
           "cryptArgon2id")
    return out.raw


def hash_file(path: Union[str, os.PathLike], algorithm: Algorithm = "sha256",
              chunk: int = 1 << 16) -> bytes:
    """The hash of a file's contents, read in pieces."""
    with Hash(algorithm) as h, open(path, "rb") as f:
        while piece := f.read(chunk):
            h.update(piece)
        return h.digest()


# ----------------------------------------------------------------------------------------------
# Objects


def export_key(wrapping: Context, session: Context) -> bytes:
    """A key exchange object: the session key wrapped under a conventional key-encryption
    context or a recipient's public key."""
    length = ctypes.c_int()
    _check(lib.cryptExportKey(None, ctypes.byref(length), wrapping.handle, session.handle),
           "cryptExportKey")
    buf = ctypes.create_string_buffer(length.value)
    _check(lib.cryptExportKey(buf, ctypes.byref(length), wrapping.handle, session.handle),
           "cryptExportKey")
    return buf.raw[: length.value]


def import_key(obj: Bytes, unwrapping: Context, key_bits: Optional[int] = None) -> Cipher:
    """The session key of a key exchange object, unwrapped into a new Cipher context."""
    buf = _buffer(obj)
    handle = ctypes.c_int(0)
    if key_bits is None:
        status = lib.cryptImportKeyBounded(buf, len(buf), unwrapping.handle, ctypes.byref(handle))
    else:
        status = lib.cryptImportKeyExBounded(buf, len(buf), unwrapping.handle,
                                             ctypes.byref(handle), key_bits)
    if status != C.STATUS_OK and handle.value:
        lib.cryptDestroyContext(handle.value)  # a wrong key still leaves a context
    _check(status, "cryptImportKey")
    return Cipher._adopt(handle.value)


def sign(signer: Context, hashed: Hash) -> bytes:
    """A signature object over a completed hash."""
    hashed.digest()
    length = ctypes.c_int()
    _check(lib.cryptCreateSignature(None, ctypes.byref(length), signer.handle, hashed.handle),
           "cryptCreateSignature")
    buf = ctypes.create_string_buffer(length.value)
    _check(lib.cryptCreateSignature(buf, ctypes.byref(length), signer.handle, hashed.handle),
           "cryptCreateSignature")
    return buf.raw[: length.value]


def verify(signature: Bytes, checker: Context, hashed: Hash) -> None:
    """Checks a signature object against a completed hash; BadSignatureError when it fails."""
    hashed.digest()
    buf = _buffer(signature)
    _check(lib.cryptCheckSignatureBounded(buf, len(buf), checker.handle, hashed.handle),
           "cryptCheckSignature")


def _signature_params(hash_algorithm, form, salt_length) -> SignatureParams:
    return SignatureParams(C.ARG_DEFAULT if hash_algorithm is None else _algorithm(hash_algorithm),
                           C.ARG_DEFAULT if form is None else form, salt_length, 0)


def sign_raw(signer: Context, message: Bytes, hash_algorithm: Optional[Algorithm] = None,
             form: Optional[int] = None, salt_length: int = C.ARG_DEFAULT) -> bytes:
    """The bare signature bytes other tools read (openssl dgst -sign): PKCS #1 v1.5 or PSS
    (form=SIGNATURE_PSS) for RSA, DER or r || s for ECDSA, the 64 bytes of Ed25519."""
    params = _signature_params(hash_algorithm, form, salt_length)
    data = _buffer(message)
    length = ctypes.c_int()
    _check(lib.cryptCreateSignatureRaw(None, ctypes.byref(length), signer.handle,
                                       ctypes.byref(params), data, len(data)),
           "cryptCreateSignatureRaw")
    out = ctypes.create_string_buffer(length.value)
    _check(lib.cryptCreateSignatureRaw(out, ctypes.byref(length), signer.handle,
                                       ctypes.byref(params), data, len(data)),
           "cryptCreateSignatureRaw")
    return out.raw[: length.value]


def verify_raw(signature: Bytes, checker: Context, message: Bytes,
               hash_algorithm: Optional[Algorithm] = None, form: Optional[int] = None,
               salt_length: int = C.ARG_DEFAULT) -> None:
    """Checks bare signature bytes; BadSignatureError when they do not verify."""
    params = _signature_params(hash_algorithm, form, salt_length)
    sig, data = _buffer(signature), _buffer(message)
    _check(lib.cryptCheckSignatureRaw(sig, len(sig), checker.handle, ctypes.byref(params), data,
                                      len(data)), "cryptCheckSignatureRaw")


def query_object(obj: Bytes) -> ObjectInfo:
    """What an object is: its ObjectInfo record (type, length, algorithm, derivation, ...)."""
    buf = _buffer(obj)
    info = ObjectInfo()
    _check(lib.cryptQueryObjectBounded(buf, len(buf), ctypes.byref(info)), "cryptQueryObject")
    return info


def seal_with_passphrase(data: Bytes, passphrase: Union[str, Bytes], algorithm: Algorithm = "aes",
                         mode: Algorithm = "cfb", iterations: int = 1000) -> bytes:
    """Encrypts data under a pass phrase: a key exchange object (a fresh session key wrapped under
    the derived key), a data header and the ciphertext, one after the other."""
    with Cipher(algorithm, mode) as kek, Cipher(algorithm, mode) as session:
        kek.derive_key(passphrase, C.ALGO_SHA, iterations)
        session.generate_key()
        key_object = export_key(kek, session)
        length = ctypes.c_int()
        _check(lib.cryptExportObjectEx(None, ctypes.byref(length), C.OBJECT_ENCRYPTED_DATA,
                                       len(data), session.handle), "cryptExportObjectEx")
        header = ctypes.create_string_buffer(length.value)
        _check(lib.cryptExportObjectEx(header, ctypes.byref(length), C.OBJECT_ENCRYPTED_DATA,
                                       len(data), session.handle), "cryptExportObjectEx")
        return key_object + header.raw[: length.value] + session.encrypt(data)


def open_with_passphrase(blob: Bytes, passphrase: Union[str, Bytes]) -> bytes:
    """Decrypts what seal_with_passphrase made. A wrong pass phrase is WrongKeyError, whichever
    status the library gave (a key unwrapped under a wrong key is usually unreadable,
    STATUS_BAD_DATA, and otherwise fails its check value, STATUS_WRONG_KEY)."""
    blob = bytes(blob)
    info = query_object(blob)
    if info.objectType != C.OBJECT_CONVENTIONAL_KEY:
        raise BadDataError(C.STATUS_BAD_DATA, "open_with_passphrase")
    with Cipher(info.algorithm, info.mode) as kek:
        kek.derive_key(passphrase, info.derivationHash, info.derivationIterations)
        try:
            session = import_key(blob[: info.objectLength], kek)
        except (BadDataError, WrongKeyError) as e:
            raise WrongKeyError(e.status, "open_with_passphrase") from None
    with session:
        rest = _buffer(blob[info.objectLength:])
        start, length = ctypes.c_int(), ctypes.c_int()
        handle = ctypes.c_int(session.handle)
        _check(lib.cryptImportObjectBounded(rest, len(rest), ctypes.byref(start),
                                            ctypes.byref(length), ctypes.byref(handle)),
               "cryptImportObject")
        payload = rest.raw[start.value: start.value + length.value]
        if len(payload) != length.value:
            raise BadDataError(C.STATUS_BAD_DATA, "open_with_passphrase")
        return session.decrypt(payload)


# ----------------------------------------------------------------------------------------------
# Keysets

_KEYSET_KINDS = {"keyring": C.KEYSET_KEYRING, "certificate": C.KEYSET_CERTIFICATE,
                 "keyfile": C.KEYSET_CERTIFICATE}


class Keyset(_Handle):
    """A keyset: a keyring, certificate or key file (Keyset(path)), or a database over ODBC
    (Keyset.database(...))."""

    _kind = "keyset"
    _release = ("cryptKeysetClose", lib.cryptKeysetClose)
    _file = None

    def __init__(self, path: Union[str, os.PathLike], kind: Union[int, str] = "keyring"):
        kind = _KEYSET_KINDS[kind] if isinstance(kind, str) else kind
        self._file = (os.fsencode(path), kind)
        self._open_file()

    def _open_file(self) -> None:
        handle = ctypes.c_int()
        _check(lib.cryptExtKeysetOpen(ctypes.byref(handle), *self._file), "cryptExtKeysetOpen")
        self._handle = handle.value

    def rewind(self) -> None:
        """Starts the next request at the beginning of a file keyset (the library's requests move
        forward through the file); nothing to do for a database."""
        if self._file is not None:
            self.close()
            self._open_file()

    @classmethod
    def database(cls, data_source: str, user: Optional[str] = None,
                 password: Optional[str] = None, writable: bool = False,
                 table: Optional[str] = None, login_timeout: int = C.ARG_DEFAULT,
                 query_timeout: int = C.ARG_DEFAULT) -> "Keyset":
        """A database keyset: an ODBC data source name or connection string."""
        settings = KeysetDatabaseSettings(_cstr(table), login_timeout, query_timeout)
        handle = ctypes.c_int()
        options = C.KEYSET_OPTION_READWRITE if writable else 0
        _check(lib.cryptKeysetOpenDatabase(ctypes.byref(handle), data_source.encode(), options,
                                           _cstr(user) if user is not None else ARG_NONE_STRING,
                                           _cstr(password) if password is not None
                                           else ARG_NONE_STRING, ctypes.byref(settings)),
               "cryptKeysetOpenDatabase")
        ks = cls.__new__(cls)
        ks._handle = handle.value
        return ks

    def _get(self, name, passphrase) -> PublicKey:
        self.rewind()
        handle = ctypes.c_int()
        _check(lib.cryptGetKeyEx(self.handle, ctypes.byref(handle), name, passphrase),
               "cryptGetKeyEx")
        return PublicKey._adopt(handle.value)

    def public_key(self, name: str) -> PublicKey:
        """The first public key whose user ID or label contains name (without regard to case)."""
        return self._get(name.encode(), ARG_NONE_STRING)

    def private_key(self, name: str, passphrase: Optional[Union[str, bytes]] = None) -> PublicKey:
        """The private key of that name, opened with its pass phrase (None: a key without one)."""
        return self._get(name.encode(), _cstr(passphrase))

    def key_for_object(self, obj: Bytes,
                       passphrase: Optional[Union[str, bytes]] = None,
                       private: bool = True) -> PublicKey:
        """The key an object names: the private key for a key exchange object, the signer's public
        key for a signature object (private=False)."""
        self.rewind()
        buf = _buffer(obj)
        handle = ctypes.c_int()
        phrase = _cstr(passphrase) if private else ARG_NONE_STRING
        _check(lib.cryptGetKeyFromObjectBounded(self.handle, ctypes.byref(handle), buf, len(buf),
                                                phrase), "cryptGetKeyFromObject")
        return PublicKey._adopt(handle.value)

    def __iter__(self) -> Iterator[PublicKey]:
        """Every public key in order; entries the library cannot use are passed over."""
        self.rewind()
        request = KEYSET_GET_FIRST
        while True:
            handle = ctypes.c_int()
            status = lib.cryptGetKeyEx(self.handle, ctypes.byref(handle), request, ARG_NONE_STRING)
            request = KEYSET_GET_NEXT
            if status == C.STATUS_NOT_FOUND:
                return
            if status in (C.STATUS_UNSUPPORTED_KEY, C.STATUS_ENCRYPTED_KEY, C.STATUS_BAD_DATA):
                continue
            _check(status, "cryptGetKeyEx")
            yield PublicKey._adopt(handle.value)

    def entry(self) -> KeysetEntry:
        """What the last request reached: its KeysetEntry record."""
        entry = KeysetEntry()
        _check(lib.cryptQueryKeysetEntry(self.handle, ctypes.byref(entry)),
               "cryptQueryKeysetEntry")
        return entry

    def user_ids(self) -> list[str]:
        """Every user ID of the entry the last request reached."""
        out = []
        buf = ctypes.create_string_buffer(4096)
        for index in range(self.entry().userIdCount):
            _check(lib.cryptQueryKeysetUserId(self.handle, index, buf, len(buf)),
                   "cryptQueryKeysetUserId")
            out.append(buf.value.decode(errors="replace"))
        return out

    def create_table(self) -> None:
        _check(lib.cryptKeysetCreateTable(self.handle), "cryptKeysetCreateTable")

    def add_public_key(self, key: Context, label: Optional[str] = None) -> None:
        _check(lib.cryptKeysetAddPublicKey(self.handle, key.handle, _cstr(label)),
               "cryptKeysetAddPublicKey")

    def delete_key(self, key_id: Bytes) -> None:
        buf = _buffer(key_id)
        _check(lib.cryptKeysetDeleteKey(self.handle, buf, len(buf)), "cryptKeysetDeleteKey")

    def delete_label(self, label: str) -> None:
        _check(lib.cryptKeysetDeleteLabel(self.handle, label.encode()), "cryptKeysetDeleteLabel")
