"""Statuses map to exceptions exactly; records and constants match the header."""
import ctypes
import pathlib
import subprocess
import sys

import pytest

import tessera
from tessera import _lib

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "tessera.h"


@pytest.mark.parametrize("call, status, kind", [
    (lambda: tessera.Cipher(150, "cbc"), tessera.STATUS_NO_ALGO, tessera.NotAvailableError),
    (lambda: tessera.Cipher(9999, "cbc"), tessera.STATUS_BAD_ARG2, tessera.TesseraError),
    (lambda: tessera.Cipher("aes", tessera.MODE_PKC), tessera.STATUS_NO_MODE,
     tessera.NotAvailableError),
    (lambda: tessera.Cipher("aes", "cbc", key=b"short"), tessera.STATUS_BAD_ARG3,
     tessera.TesseraError),
    (lambda: tessera.query_object(b"\x61\x05junk"), tessera.STATUS_BAD_DATA,
     tessera.BadDataError),
    (lambda: tessera.Keyset(ROOT / "no such file"), tessera.STATUS_KEYSET_OPEN,
     tessera.TesseraError),
])
def test_status_becomes_its_exception(call, status, kind):
    with pytest.raises(kind) as caught:
        call()
    assert caught.value.status == status
    assert caught.value.text == tessera.status_text(status) and caught.value.text


def test_hmac_verify_is_exact():
    mac = tessera.HMAC("hmac_sha256", b"key", b"message")
    tag = mac.digest()
    mac.verify(tag)
    for bad in (tag[:-1], bytes([tag[0] ^ 1]) + tag[1:], tag + b"\0"):
        with pytest.raises(tessera.BadSignatureError):
            mac.verify(bad)


def test_closed_context_and_double_close():
    c = tessera.Hash("sha256")
    c.close()
    c.close()
    with pytest.raises(ValueError):
        c.update(b"x")


def test_version_agrees_with_the_header():
    assert tessera.version() == (tessera.TESSERA_VERSION_MAJOR, tessera.TESSERA_VERSION_MINOR,
                                 tessera.TESSERA_VERSION_PATCH)


def test_constants_are_current():
    sys.path.insert(0, str(ROOT / "python"))
    import gen_constants
    generated = gen_constants.render(HEADER.read_text())
    assert (ROOT / "python" / "tessera" / "_constants.py").read_text() == generated, \
        "run python/gen_constants.py > python/tessera/_constants.py"


def test_records_match_the_c_layout(tmp_path):
    # The C compiler's view of every record the binding mirrors: size and each field's offset.
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "tessera.h"', 'int main(void) {']
    for name, record in _lib.RECORDS.items():
        lines.append(f'printf("{name} %zu\\n", sizeof({name}));')
        for field, _ in record._fields_:
            lines.append(f'printf("{name}.{field} %zu\\n", offsetof({name}, {field}));')
    lines.append("return 0; }")
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    exe = tmp_path / "layout"
    subprocess.run(["cc", "-std=c99", f"-I{HEADER.parent}", "-o", str(exe), str(source)],
                   check=True)
    expected = dict(line.rsplit(" ", 1) for line in
                    subprocess.run([str(exe)], check=True, capture_output=True,
                                   text=True).stdout.splitlines())
    for name, record in _lib.RECORDS.items():
        assert int(expected[name]) == ctypes.sizeof(record), name
        for field, _ in record._fields_:
            assert int(expected[f"{name}.{field}"]) == getattr(record, field).offset, field


def test_every_prototype_is_exported():
    for name in _lib.PROTOTYPES:
        assert hasattr(_lib.lib, name), name
