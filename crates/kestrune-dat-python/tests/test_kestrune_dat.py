"""The Python module against the kestrune-dat tool, on archives the writer built."""

import json
import os
import shutil
import struct
import subprocess
import sys
import threading

import pytest

import kestrune_dat

TOOL = os.environ["KESTRUNE_DAT_TOOL"]


def tool(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True).stdout


def json_lines(*args):
    return [json.loads(line) for line in tool(*args).decode().splitlines()]


@pytest.fixture(scope="module")
def synth(tmp_path_factory):
    path = tmp_path_factory.mktemp("synth") / "synth.dat"
    tool("synth", "--files", "300", "--language-strings", "40", str(path))
    return path


def raw_archive(entries, payloads=(), branches=()):
    """An archive laid out by hand: 1024-byte blocks, a root node in the
    blocks at 1024 and 2048, then one block per payload from 3072."""
    node = bytearray(1716)
    for i, branch in enumerate(branches):
        struct.pack_into("<I", node, 4 * i, branch)
    struct.pack_into("<I", node, 248, len(entries))
    for i, entry in enumerate(entries):
        struct.pack_into("<6I", node, 252 + 24 * i, *entry)
    blocks = [struct.pack("<I", 2048) + node[:1020], struct.pack("<I", 0) + node[1020:]]
    blocks += [struct.pack("<I", 0) + p for p in payloads]
    blocks = [b.ljust(1024, b"\0") for b in blocks]
    length = 1024 * (1 + len(blocks))
    header = struct.pack("<15I16sI", 0x5442, 1024, length, 1, 0, 0, 0, 0, 1024, 0, 0, 0, 0, 0, 0, b"", 0)
    return (bytes(320) + header).ljust(1024, b"\0") + b"".join(blocks)


def test_view_equals_the_tool(synth):
    listed = json_lines("ls", "--json", str(synth))
    strings = json_lines("strings", "--json", str(synth))
    with kestrune_dat.open(synth) as dat:
        assert dat.kind == kestrune_dat.ArchiveKind.Portal
        assert dat.header.magic == 0x5442 and dat.header.block_size == 1024
        assert dat.header.file_size == os.path.getsize(synth) == dat.file_length
        entries = list(dat)
        assert len(dat) == len(listed) == len(entries)
        assert [f"0x{e.id:08X}" for e in entries] == [row["id"] for row in listed]
        for entry, row in zip(entries, listed):
            assert kestrune_dat.file_type(entry.id, dat.kind).name == row["type"]
            assert (entry.size, entry.compressed, entry.timestamp, entry.version, entry.bit_flags) == (
                row["size"], row["compressed"], row["timestamp"], row["version"], row["flags"])
            assert dat[entry.id] == entry and entry.id in dat
            assert len(dat.read_checked(entry.id)) == row["expanded_size"]
        texts = []
        for entry in entries:
            if kestrune_dat.file_type(entry.id, dat.kind) == kestrune_dat.FileType.LanguageString:
                record = kestrune_dat.LanguageString.parse(dat.read(entry.id))
                assert record.id == entry.id
                texts.append({"id": f"0x{entry.id:08X}", "text": record.text})
        assert texts == strings
        some = entries[len(entries) // 2]
        view = dat.view(some.id)
        assert view.readonly and view == tool("cat", str(synth), hex(some.id))
        data = dat.read(some.id)
        assert type(data) is bytes and data == bytes(view) == tool("cat", str(synth), hex(some.id))
    # From memory, the same archive reads the same.
    with kestrune_dat.open_bytes(synth.read_bytes()) as mem, kestrune_dat.open(synth) as dat:
        assert list(mem) == list(dat)
        assert mem.read(some.id) == dat.read(some.id) == dat.read(id=some.id) == dat.view(id=some.id)


def test_every_error_kind_raises_its_class_with_the_display_text(synth, tmp_path):
    missing = tmp_path / "missing.dat"
    with pytest.raises(kestrune_dat.PathError) as caught:
        kestrune_dat.open(missing)
    assert str(caught.value) == f"Failed to open file at {missing}: No such file or directory (os error 2)"

    with pytest.raises(kestrune_dat.BinReadError) as caught:
        kestrune_dat.open_bytes(bytes(100), check=False)
    # One line naming the field that failed.
    assert str(caught.value).startswith("Binary read error: ")
    assert "failed to fill whole buffer" in str(caught.value) and "'magic' in DatHeader" in str(caught.value)

    looping = raw_archive([], branches=[1024])
    with pytest.raises(kestrune_dat.CorruptionError) as caught:
        kestrune_dat.open_bytes(looping, check=False)
    assert str(caught.value) == "Corruption detected: directory node at offset 0x00000400 is its own ancestor"

    broken = raw_archive(
        [(0, 0x01000001, 1 << 20, 10, 0, 0), (1, 0x06000001, 3072, 8, 0, 0)],
        payloads=[struct.pack("<I", 100) + b"\0abc"])
    with kestrune_dat.open_bytes(broken, check=False) as dat:
        with pytest.raises(kestrune_dat.NotFoundError) as caught:
            dat.read(0x0BADF00D)
        assert str(caught.value) == "File ID 0BADF00D not found in provider"
        with pytest.raises(KeyError) as caught:
            dat[0x0BADF00D]
        assert str(caught.value) == "File ID 0BADF00D not found in provider"
        with pytest.raises(kestrune_dat.IoError) as caught:
            dat.read(0x01000001)
        assert str(caught.value) == "IO error: failed to fill whole buffer"
        # Unchecked, a damaged payload gives what could be decoded.
        assert len(dat.read(0x06000001)) < 100
        with pytest.raises(kestrune_dat.DecompressionFailedError) as caught:
            dat.read_checked(0x06000001)
        assert str(caught.value) == "Failed to recover compressed file 06000001"

    edited = tmp_path / "edited.dat"
    shutil.copy(synth, edited)
    with kestrune_dat.open(edited) as dat, dat.edit():
        with pytest.raises(kestrune_dat.OtherError) as caught:
            dat.edit()
    assert str(caught.value) == "Other error: archive is being changed by another process"

    for cls in (kestrune_dat.PathError, kestrune_dat.OtherError, kestrune_dat.IoError):
        assert issubclass(cls, kestrune_dat.DatError)
    assert kestrune_dat.NotFoundError.kind == "NotFound"


@pytest.mark.parametrize("call, error", [
    (lambda dat: dat.read("0x01"), TypeError),
    (lambda dat: dat.read(1.0), TypeError),
    (lambda dat: dat.read(None), TypeError),
    (lambda dat: dat.read(-1), OverflowError),
    (lambda dat: dat.read(2**32), OverflowError),
    (lambda dat: dat.read(2**64 + 1), OverflowError),
    (lambda dat: dat.read(), TypeError),
    (lambda dat: dat.read(1, 2), TypeError),
    (lambda dat: dat.read_checked(ident=1), TypeError),
    (lambda dat: dat[2**32], OverflowError),
    (lambda dat: kestrune_dat.file_type(1, 0), TypeError),
    (lambda dat: kestrune_dat.file_type(-5), OverflowError),
    (lambda dat: kestrune_dat.open_bytes("text"), TypeError),
    (lambda dat: kestrune_dat.open(42), TypeError),
    (lambda dat: kestrune_dat.LanguageString.parse("text"), TypeError),
])
def test_bad_arguments_raise_instead_of_truncating(synth, call, error):
    with kestrune_dat.open(synth) as dat:
        with pytest.raises(error):
            call(dat)


def test_a_closed_archive_refuses_reads(synth):
    with kestrune_dat.open(synth) as dat:
        first = next(iter(dat)).id
    assert dat.closed
    with pytest.raises(ValueError):
        dat.read(first)
    with pytest.raises(ValueError):
        len(dat)


def test_two_threads_read_the_same_bytes_as_one(synth):
    with kestrune_dat.open(synth) as dat:
        ids = [e.id for e in dat]
        expected = {i: dat.view(i) for i in ids}
        results = [{}, {}]

        def work(out):
            for _ in range(3):
                for i in ids:
                    out[i] = dat.view(i)

        threads = [threading.Thread(target=work, args=(r,)) for r in results]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results[0] == expected and results[1] == expected


def test_edit_commits_on_success_and_abandons_on_exception(synth, tmp_path):
    path = tmp_path / "edit.dat"
    shutil.copy(synth, path)
    with kestrune_dat.open(path) as dat:
        first, second = [e.id for e in dat][:2]
        before = len(dat)
        old_second = dat.view(second)
        with dat.edit() as tx:
            tx.put(0x0E00ABCD, b"new file" * 100, compress=True)
            tx.put(first, bytearray(b"replaced"))
            tx.put(0x0E00ABCE, b"")
            assert tx.remove(second) is True
            assert tx.remove(0x0E00FFFF) is False
        # The open archive shows the commit.
        assert len(dat) == before + 1
        assert dat.read(0x0E00ABCE) == b"" and len(dat.read_checked(0x0E00ABCE)) == 0
        assert dat.read_checked(0x0E00ABCD) == b"new file" * 100
        assert dat[0x0E00ABCD].compressed
        assert dat.read(first) == b"replaced"
        assert second not in dat

        unchanged = path.read_bytes()
        with pytest.raises(RuntimeError):
            with dat.edit() as tx:
                tx.put(second, old_second)
                raise RuntimeError("changed my mind")
        assert path.read_bytes() == unchanged
        # The lock went with the abandoned edit.
        with dat.edit() as tx:
            pass

    listed = {row["id"] for row in json_lines("ls", "--json", str(path))}
    assert "0x0E00ABCD" in listed and f"0x{second:08X}" not in listed
    assert tool("cat", str(path), hex(first)) == b"replaced"


def test_edit_changes_the_file_opened_whatever_the_working_directory(synth, tmp_path, monkeypatch):
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        shutil.copy(synth, tmp_path / name / "x.dat")
    monkeypatch.chdir(tmp_path / "a")
    with kestrune_dat.open("x.dat") as dat:
        monkeypatch.chdir(tmp_path / "b")
        with dat.edit() as tx:
            tx.put(0x0E00ABCD, b"into a")
        assert dat.read(0x0E00ABCD) == b"into a"
    assert tool("cat", str(tmp_path / "a" / "x.dat"), "0x0E00ABCD") == b"into a"
    assert (tmp_path / "b" / "x.dat").read_bytes() == synth.read_bytes()


def test_an_archive_from_bytes_cannot_be_edited(synth):
    with kestrune_dat.open_bytes(synth.read_bytes()) as dat:
        with pytest.raises(ValueError):
            dat.edit()


def test_stubs_type_check(tmp_path):
    package = os.path.dirname(kestrune_dat.__file__)
    stub = os.path.join(package, "__init__.pyi")
    usage = tmp_path / "usage.py"
    usage.write_text(
        "import kestrune_dat\n"
        "with kestrune_dat.open('x.dat') as dat:\n"
        "    sizes: dict[str, int] = {}\n"
        "    for e in dat:\n"
        "        t: str = kestrune_dat.file_type(e.id, dat.kind).name\n"
        "        sizes[t] = sizes.get(t, 0) + e.size\n"
        "    data: bytes = dat.read(1)\n"
        "    view: memoryview = dat.view(1)\n"
        "    with dat.open(1) as f:\n"
        "        head: bytes = f.read(4)\n"
        "    written: int = dat.extractall('out', select=lambda e: e.size > 0)\n"
        "    s: str = kestrune_dat.LanguageString.parse(data).text\n"
        "    with dat.edit() as tx:\n"
        "        tx.put(1, b'x', compress=True)\n"
        "        gone: bool = tx.remove(2)\n"
        "bad: str = kestrune_dat.open_bytes(b'').read(1)\n")
    try:
        import mypy  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "py_compile", stub], check=True)
        return
    env = dict(os.environ)
    # An installed package mypy finds by itself (py.typed); it refuses
    # site-packages on MYPYPATH.
    if os.path.basename(os.path.dirname(package)) not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = os.path.dirname(package)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(usage)], env=env, capture_output=True, text=True)
    # Exactly the one planted mistake: the stubs are complete and typed.
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "usage.py:16:" in errors[0], result.stdout
