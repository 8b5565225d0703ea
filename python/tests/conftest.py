"""The tests run against the build tree's library (TESSERA_LIBRARY, set by CTest) or the
installed one, with the repository's test data."""
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"


@pytest.fixture
def data():
    return DATA


def vectors(path: pathlib.Path, fields: tuple[str, ...], section: str = ""):
    """The records of a .vec file (of one [section], if named): groups of `Name = hex` lines, one
    per field, in order."""
    records, current, inside = [], {}, not section
    for line in path.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            inside = not section or line == f"[{section}]"
            continue
        if not line or line.startswith("#") or not inside:
            continue
        name, _, value = line.partition("=")
        name = name.strip()
        if name == "Repeat":
            current[name] = int(value)
            continue
        current[name] = bytes.fromhex(value.strip())
        if all(f in current for f in fields) and name == fields[-1]:
            records.append(current)
            current = {}
    return records
