"""The shared library, its records and the prototypes of the functions the binding calls."""
from __future__ import annotations

import ctypes
import ctypes.util
import os

from . import _constants as C

# Pointer sentinels of the header (the integer ones are in _constants).
ARG_NO_PARAMETER = ctypes.c_void_p(-2)
ARG_NONE_POINTER = ctypes.c_void_p(-2)
ARG_NONE_STRING = ctypes.cast(ctypes.c_void_p(-2), ctypes.c_char_p)
KEYSET_GET_FIRST = ctypes.cast(ctypes.c_void_p(-10), ctypes.c_char_p)
KEYSET_GET_NEXT = ctypes.cast(ctypes.c_void_p(-11), ctypes.c_char_p)


class QueryInfo(ctypes.Structure):
    _fields_ = [
        ("algorithm", ctypes.c_int),
        ("mode", ctypes.c_int),
        ("algorithmName", ctypes.c_char_p),
        ("modeName", ctypes.c_char_p),
        ("blockSize", ctypes.c_int),
        ("minKeySize", ctypes.c_int),
        ("keySize", ctypes.c_int),
        ("maxKeySize", ctypes.c_int),
        ("minIVSize", ctypes.c_int),
        ("ivSize", ctypes.c_int),
        ("maxIVSize", ctypes.c_int),
        ("rating", ctypes.c_int),
        ("hashValue", ctypes.c_ubyte * 64),
        ("keyId", ctypes.c_ubyte * 80),
        ("keyIdLength", ctypes.c_int),
        ("keyFlags", ctypes.c_int),
    ]


class ObjectInfo(ctypes.Structure):
    _fields_ = [
        ("objectType", ctypes.c_int),
        ("objectLength", ctypes.c_int),
        ("dataStart", ctypes.c_int),
        ("dataLength", ctypes.c_int),
        ("algorithm", ctypes.c_int),
        ("mode", ctypes.c_int),
        ("keyId", ctypes.c_ubyte * 80),
        ("keyIdLength", ctypes.c_int),
        ("derivationHash", ctypes.c_int),
        ("derivationIterations", ctypes.c_int),
        ("keyFlags", ctypes.c_int),
        ("parameters", ctypes.c_void_p),
        ("checkValue", ctypes.c_ubyte * 64),
        ("checkValueLength", ctypes.c_int),
        ("iv", ctypes.c_ubyte * 16),
        ("ivLength", ctypes.c_int),
    ]


class KeysetDatabaseSettings(ctypes.Structure):
    _fields_ = [
        ("table", ctypes.c_char_p),
        ("loginTimeout", ctypes.c_int),
        ("queryTimeout", ctypes.c_int),
    ]


class KeysetEntry(ctypes.Structure):
    _fields_ = [
        ("entryType", ctypes.c_int),
        ("algorithm", ctypes.c_int),
        ("algorithmName", ctypes.c_char * 16),
        ("keySizeBits", ctypes.c_int),
        ("pgpKeyId", ctypes.c_ubyte * 8),
        ("pgpKeyIdLength", ctypes.c_int),
        ("creationTime", ctypes.c_longlong),
        ("userIdCount", ctypes.c_int),
    ]


class AeadParameters(ctypes.Structure):
    _fields_ = [
        ("nonce", ctypes.c_void_p),
        ("nonceLength", ctypes.c_int),
        ("aad", ctypes.c_void_p),
        ("aadLength", ctypes.c_int),
    ]


class Argon2Parameters(ctypes.Structure):
    _fields_ = [
        ("passes", ctypes.c_int32),
        ("memoryKiB", ctypes.c_int32),
        ("parallelism", ctypes.c_int32),
        ("secretLength", ctypes.c_int32),
        ("secret", ctypes.c_void_p),
        ("associatedData", ctypes.c_void_p),
        ("associatedDataLength", ctypes.c_int32),
    ]


class SignatureParams(ctypes.Structure):
    _fields_ = [
        ("hashAlgorithm", ctypes.c_int),
        ("format", ctypes.c_int),
        ("saltLength", ctypes.c_int),
        ("dataIsHash", ctypes.c_int),
    ]


class OaepParams(ctypes.Structure):
    _fields_ = [
        ("hashAlgorithm", ctypes.c_int),
        ("mgfHashAlgorithm", ctypes.c_int),
        ("label", ctypes.c_void_p),
        ("labelLength", ctypes.c_int),
    ]


RECORDS = {r.__name__: r for r in (QueryInfo, ObjectInfo, KeysetDatabaseSettings, KeysetEntry,
                                    AeadParameters, Argon2Parameters, SignatureParams,
                                    OaepParams)}

_int = ctypes.c_int
_p = ctypes.c_void_p
_pint = ctypes.POINTER(ctypes.c_int)
_str = ctypes.c_char_p

# name: argument types; every function returns an int status.
PROTOTYPES = {
    "cryptGetVersion": [_pint, _pint, _pint],
    "cryptAlgoAvailable": [_int],
    "cryptModeAvailable": [_int, _int],
    "cryptQueryAlgoMode": [_int, _int, ctypes.POINTER(QueryInfo)],
    "cryptCreateContextEx": [_pint, _int, _int, _p],
    "cryptDestroyContext": [_int],
    "cryptLoadIV": [_int, _p, _int],
    "cryptRetrieveIV": [_int, _p],
    "cryptEncrypt": [_int, _p, _int],
    "cryptDecrypt": [_int, _p, _int],
    "cryptQueryContext": [_int, ctypes.POINTER(QueryInfo)],
    "cryptHashBuffer": [_int, _p, _int, _p, _pint],
    "cryptCreateSignatureRaw": [_p, _pint, _int, ctypes.POINTER(SignatureParams), _p, _int],
    "cryptCheckSignatureRaw": [_p, _int, _int, ctypes.POINTER(SignatureParams), _p, _int],
    "cryptEncryptOaep": [_int, ctypes.POINTER(OaepParams), _p, _int, _p, _pint],
    "cryptDecryptOaep": [_int, ctypes.POINTER(OaepParams), _p, _int, _p, _pint],
    "cryptGetPublicValue": [_int, _p, _pint],
    "cryptAgreeKey": [_int, _p, _int, _p, _pint],
    "cryptAeadSeal": [_int, ctypes.POINTER(AeadParameters), _p, _p, _int, _p],
    "cryptAeadOpen": [_int, ctypes.POINTER(AeadParameters), _p, _p, _int, _p],
    "cryptAeadNonce": [_int, _p, _int],
    "cryptAeadSizes": [_int, _pint, _pint],
    "cryptHkdf": [_p, _int, _p, _int, _p, _int, _p, _int, _int],
    "cryptPbkdf2": [_p, _int, _p, _int, _p, _int, _int, _int],
    "cryptScrypt": [_p, _int, _p, _int, _p, _int, _int, _int, _int],
    "cryptArgon2id": [_p, _int, _p, _int, _p, _int, ctypes.POINTER(Argon2Parameters)],
    "cryptMacBuffer": [_int, _p, _int, _p, _int, _p],
    "cryptQueryKeyDetails": [_int, _pint, _p, _int],
    "cryptLoadContext": [_int, _p, _int],
    "cryptDeriveKeyEx": [_int, _p, _int, _int, _int],
    "cryptGenerateContextEx": [_int, _int],
    "cryptCompareConstantTime": [_p, _p, _int],
    "cryptAddRandom": [_p, _int],
    "getRandomByte": [],
    "cryptExportKey": [_p, _pint, _int, _int],
    "cryptImportKeyBounded": [_p, _int, _int, _pint],
    "cryptImportKeyExBounded": [_p, _int, _int, _pint, _int],
    "cryptCreateSignature": [_p, _pint, _int, _int],
    "cryptCheckSignatureBounded": [_p, _int, _int, _int],
    "cryptQueryObjectBounded": [_p, _int, ctypes.POINTER(ObjectInfo)],
    "cryptExportObjectEx": [_p, _pint, _int, _int, _int],
    "cryptImportObjectBounded": [_p, _int, _pint, _pint, _pint],
    "cryptKeysetOpenEx": [_pint, _str, _int, _str, _str],
    "cryptKeysetOpenDatabase": [_pint, _str, _int, _str, _str,
                                ctypes.POINTER(KeysetDatabaseSettings)],
    "cryptKeysetCreateTable": [_int],
    "cryptKeysetAddPublicKey": [_int, _int, _str],
    "cryptKeysetDeleteKey": [_int, _p, _int],
    "cryptKeysetDeleteLabel": [_int, _str],
    "cryptExtKeysetOpen": [_pint, _str, _int],
    "cryptKeysetClose": [_int],
    "cryptGetKeyEx": [_int, _pint, _str, _str],
    "cryptGetKeyFromObjectBounded": [_int, _pint, _p, _int, _str],
    "cryptQueryKeysetEntry": [_int, ctypes.POINTER(KeysetEntry)],
    "cryptQueryKeysetUserId": [_int, _int, _p, _int],
    "cryptExportPublicKey": [_p, _pint, _int],
    "cryptExportPrivateKey": [_p, _pint, _int, _p, _int],
}

SONAME = f"libtessera.so.{C.TESSERA_VERSION_MAJOR}"


def _load() -> ctypes.CDLL:
    # TESSERA_LIBRARY names a library to use (a build tree's); otherwise the installed one of the
    # major version this binding was written for.
    path = os.environ.get("TESSERA_LIBRARY") or SONAME
    try:
        lib = ctypes.CDLL(path)
    except OSError:
        found = ctypes.util.find_library("tessera")
        if found is None:
            raise
        lib = ctypes.CDLL(found)
    for name, argtypes in PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = ctypes.c_int
    text = getattr(lib, "cryptStatusText", None)
    if text is not None:
        text.argtypes = [ctypes.c_int]
        text.restype = ctypes.c_char_p
    return lib


lib = _load()
