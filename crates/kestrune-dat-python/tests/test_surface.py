"""What Python users expect of the module: bytes, file objects, extractall,
exceptions that are the built-in ones too, one-line messages, help()."""

import copy
import errno
import io
import json
import os
import pickle
import pydoc
import shutil
import subprocess
import sys
import sysconfig

import pytest

import kestrune_dat

TOOL = os.environ["KESTRUNE_DAT_TOOL"]


def tool(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True).stdout


@pytest.fixture(scope="module")
def synth(tmp_path_factory):
    path = tmp_path_factory.mktemp("synth") / "synth.dat"
    tool("synth", "--files", "120", "--language-strings", "20", str(path))
    return path


def tree(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            full = os.path.join(folder, name)
            found[os.path.relpath(full, root)] = open(full, "rb").read()
    return found


def test_read_gives_bytes_that_json_and_decode_take(tmp_path):
    path = tmp_path / "a.dat"
    tool("create", str(path))
    payload = tmp_path / "p.json"
    payload.write_text('{"name": "pl\u00e9", "n": 3}')
    tool("put", str(path), "0x0E000001", str(payload))
    with kestrune_dat.open(path) as dat:
        data = dat.read(0x0E000001)
        assert type(data) is bytes and json.loads(data) == {"name": "pl\u00e9", "n": 3}
        assert data.decode() == payload.read_text()
        assert dat.read_checked(0x0E000001) == data


@pytest.mark.parametrize("copy_of", [copy.copy, copy.deepcopy])
def test_a_copied_file_reads_on_after_the_original_closes(synth, copy_of):
    with kestrune_dat.open(synth) as dat:
        biggest = max(dat, key=lambda e: e.size)
        data = dat.read(biggest.id)
        f = dat.open(biggest.id)
        f.seek(3)
        other = copy_of(f)
        f.close()
        assert other.tell() == 3 and other.read() == data[3:]
        other.close()
        with pytest.raises(ValueError):
            copy_of(other)


@pytest.mark.parametrize("steps", [
    [("read", 5), ("tell",), ("read", -1), ("read", 3)],
    [("seek", 10), ("read", 4), ("seek", -3, io.SEEK_CUR), ("read", 2), ("tell",)],
    [("seek", -6, io.SEEK_END), ("read", 100), ("seek", 1000), ("read", 1), ("tell",)],
    [("readinto", 7), ("readinto", 1000), ("readinto", 4)],
    [("read1", 3), ("readline",), ("readall",)],
    [("seek", -1), ],
    [("seek", 0, 7), ],
    [("seek", 10, io.SEEK_END), ("readinto", 4), ("tell",), ("read", 2), ("tell",)],
    [("seek", 2.0), ],
    [("seek", 0, 1.0), ],
])
def test_open_behaves_as_a_binary_file(synth, steps):
    with kestrune_dat.open(synth) as dat:
        biggest = max(dat, key=lambda e: e.size)
        expected = io.BytesIO(dat.read(biggest.id))
        with dat.open(biggest.id) as f:
            assert f.readable() and f.seekable() and not f.writable()
            assert isinstance(f, io.BufferedIOBase) and f.name == f"0x{biggest.id:08X}"
            for name, *args in steps:
                def run(target):
                    if name == "readinto":
                        buffer = bytearray(args[0])
                        return target.readinto(buffer), bytes(buffer)
                    if name == "readall":
                        return target.read()
                    return getattr(target, name)(*args)
                try:
                    wanted = run(expected)
                except (ValueError, OSError, TypeError) as error:
                    with pytest.raises(type(error)):
                        run(f)
                    continue
                assert run(f) == wanted, name
        assert f.closed
        with pytest.raises(ValueError):
            f.read()
        with pytest.raises(io.UnsupportedOperation):
            dat.open(biggest.id).write(b"x")
        with pytest.raises(kestrune_dat.NotFoundError):
            dat.open(0x0BADF00D)


def test_extractall_writes_the_tree_extract_writes(synth, tmp_path):
    tool("extract", str(synth), str(tmp_path / "tool"))
    with kestrune_dat.open(synth) as dat:
        assert dat.extractall(tmp_path / "py") == len(dat)
        assert tree(tmp_path / "py") == tree(tmp_path / "tool")

        ids = [e.id for e in dat]
        # Identifiers, or a function of the entry; a missing identifier
        # stops before anything is written.
        assert dat.extractall(tmp_path / "some", select=ids[:3]) == 3
        assert sorted(tree(tmp_path / "some")) == sorted(k for k in tree(tmp_path / "tool")
                                                        if any(f"0x{i:08X}" in k for i in ids[:3]))
        assert dat.extractall(str(tmp_path / "big"), select=lambda e: e.size > 2000) == sum(
            e.size > 2000 for e in dat)
        with pytest.raises(kestrune_dat.NotFoundError):
            dat.extractall(tmp_path / "none", select=[ids[0], 0x0BADF00D])
        assert tree(tmp_path / "none") == {}

        # Existing files: replaced by default, kept with overwrite=False; no
        # partial file is left either way.
        first, second = sorted(tree(tmp_path / "some"))[:2]
        (tmp_path / "some" / first).write_bytes(b"mine")
        (tmp_path / "some" / second).unlink()
        assert dat.extractall(tmp_path / "some", select=ids[:3], overwrite=False) == 1
        assert (tmp_path / "some" / first).read_bytes() == b"mine"
        assert tree(tmp_path / "some")[second] == tree(tmp_path / "tool")[second]
        assert dat.extractall(tmp_path / "some", select=ids[:3]) == 3
        assert tree(tmp_path / "some")[first] == tree(tmp_path / "tool")[first]
        assert not [k for k in tree(tmp_path / "some") if "partial" in k]


def test_extractall_never_writes_through_a_planted_link(synth, tmp_path):
    with kestrune_dat.open(synth) as dat:
        first = next(iter(dat))
        folder = kestrune_dat.file_type(first.id, dat.kind).name
        outside = tmp_path / "outside"
        outside.mkdir()
        (tmp_path / "out").mkdir()
        os.symlink(outside, tmp_path / "out" / folder)
        with pytest.raises(OSError):
            dat.extractall(tmp_path / "out", select=[first.id])
        assert list(outside.iterdir()) == []


# The error kinds Python can raise, each with its built-in class.
def error_cases(synth, tmp_path):
    zeros = tmp_path / "zeros.dat"
    zeros.write_bytes(bytes(4096))
    short = tmp_path / "short.dat"
    short.write_bytes(b"not an archive")
    locked = tmp_path / "locked.dat"
    shutil.copy(synth, locked)

    def edit_twice():
        with kestrune_dat.open(locked) as dat, dat.edit():
            dat.edit()

    return [
        (lambda: kestrune_dat.open(tmp_path / "missing\x1b[1m.dat"), kestrune_dat.PathError, FileNotFoundError),
        (lambda: kestrune_dat.open(zeros), kestrune_dat.NotAnArchiveError, ValueError),
        (lambda: kestrune_dat.open(short), kestrune_dat.NotAnArchiveError, ValueError),
        (lambda: kestrune_dat.open(tmp_path), kestrune_dat.NotAnArchiveError, ValueError),
        (lambda: kestrune_dat.open_bytes(bytes(4096)), kestrune_dat.NotAnArchiveError, ValueError),
        (lambda: kestrune_dat.open_bytes(bytes(100), check=False), kestrune_dat.BinReadError, ValueError),
        (lambda: kestrune_dat.open_bytes(synth.read_bytes()[:1500], check=False), kestrune_dat.IoError, ValueError),
        (lambda: kestrune_dat.open(synth).read(0x0BADF00D), kestrune_dat.NotFoundError, KeyError),
        (lambda: kestrune_dat.open(synth)[0x0BADF00D], kestrune_dat.NotFoundError, KeyError),
        (lambda: kestrune_dat.LanguageString.parse(b"\x01"), kestrune_dat.BinReadError, ValueError),
        (edit_twice, kestrune_dat.OtherError, kestrune_dat.DatError),
    ]


def test_every_error_is_one_plain_line_and_its_builtin_class(synth, tmp_path):
    for call, cls, builtin in error_cases(synth, tmp_path):
        with pytest.raises(cls) as caught:
            call()
        text = str(caught.value)
        assert isinstance(caught.value, builtin) and isinstance(caught.value, kestrune_dat.DatError)
        assert text and "\n" not in text and "\x1b" not in text and "\u2500" not in text, repr(text)
        assert ".cpp" not in text and ".hpp" not in text, text
        assert text == caught.value.args[0] or isinstance(caught.value, OSError), text
        # As a worker process sends it back: the same class, text and fields.
        copy = pickle.loads(pickle.dumps(caught.value))
        assert type(copy) is type(caught.value) and str(copy) == text and copy.args == caught.value.args
        if isinstance(copy, OSError):
            assert (copy.errno, copy.filename) == (caught.value.errno, caught.value.filename)


def test_a_missing_file_is_a_file_not_found_error(tmp_path):
    missing = tmp_path / "missing.dat"
    with pytest.raises(FileNotFoundError) as caught:
        kestrune_dat.open(missing)
    assert isinstance(caught.value, kestrune_dat.PathError)
    assert caught.value.errno == errno.ENOENT and caught.value.filename == str(missing)
    assert str(caught.value) == f"Failed to open file at {missing}: No such file or directory (os error 2)"


@pytest.mark.parametrize("spell", [str, os.fsencode, lambda p: p])
@pytest.mark.parametrize("name", ["plain.dat", os.fsdecode(b"caf\xe9-latin1.dat")])
def test_a_path_opens_as_os_open_takes_it(synth, tmp_path, spell, name):
    # A name that is not UTF-8 is listed as a str with surrogates; it must
    # open the file it names.
    path = tmp_path / name
    shutil.copy(synth, path)
    with kestrune_dat.open(spell(path)) as dat, kestrune_dat.open(synth) as same:
        assert list(dat) == list(same)
    with pytest.raises(FileNotFoundError) as caught:
        kestrune_dat.open(spell(tmp_path / ("gone-" + name)))
    assert caught.value.filename == str(tmp_path / ("gone-" + name))


@pytest.mark.parametrize("path", ["synth.dat\0other", b"synth.dat\0other"])
def test_a_path_with_a_nul_is_refused_not_cut_short(synth, path, monkeypatch):
    # Cut at the NUL it would name synth.dat itself.
    monkeypatch.chdir(synth.parent)
    with pytest.raises(ValueError, match="embedded null byte"):
        kestrune_dat.open(path)


@pytest.mark.parametrize("content, reason", [
    (bytes(4096), "magic"),
    (b"", "short"),
    (b"\x7fELF" + bytes(2000), "magic"),
])
def test_a_file_that_is_not_an_archive_is_refused_unless_told(tmp_path, content, reason):
    path = tmp_path / "x.dat"
    path.write_bytes(content)
    with pytest.raises(kestrune_dat.NotAnArchiveError) as caught:
        kestrune_dat.open(path)
    assert str(caught.value).startswith(f"{path} is not an archive: ")
    if content == bytes(4096):
        # Opened anyway, it is what it is: nothing recognised, nothing listed.
        with kestrune_dat.open(path, check=False) as dat:
            assert dat.kind == kestrune_dat.ArchiveKind.Unrecognised and len(dat) == 0


class _ArchiveSubclass(kestrune_dat.Archive):
    pass


@pytest.mark.parametrize("cls", [
    kestrune_dat.Archive, kestrune_dat.Entry, kestrune_dat.Header, kestrune_dat.LanguageString,
    kestrune_dat.Transaction, type(iter(kestrune_dat.open_bytes(bytes(1024), check=False))), _ArchiveSubclass,
])
def test_objects_the_module_makes_cannot_be_made_empty(cls):
    # An instance whose C++ object was never built would crash the first
    # method called on it.
    for make in (lambda: cls(), lambda: cls.__new__(cls), lambda: object.__new__(cls)):
        with pytest.raises(TypeError):
            make()


@pytest.mark.parametrize("value", ["0x01", 1.0, None, b"\x01", -1, 2**32, 2**70, (1,)])
def test_membership_of_what_cannot_be_an_identifier_is_false(synth, value):
    with kestrune_dat.open(synth) as dat:
        assert (value in dat) is False


def test_numpy_arrays_are_accepted_where_bytes_are(synth, tmp_path):
    numpy = pytest.importorskip("numpy")
    path = tmp_path / "np.dat"
    shutil.copy(synth, path)
    data = numpy.arange(1000, dtype=numpy.uint32)
    with kestrune_dat.open(path) as dat:
        with dat.edit() as tx:
            tx.put(0x0E000001, data)
        assert dat.read(0x0E000001) == data.tobytes()
    with kestrune_dat.open_bytes(numpy.frombuffer(path.read_bytes(), dtype=numpy.uint8)) as mem:
        assert numpy.frombuffer(mem.view(0x0E000001), dtype=numpy.uint32).tolist() == list(range(1000))


def test_version_and_help_read_well():
    assert kestrune_dat.__version__ == tool("--version").decode().split()[-1]
    text = pydoc.render_doc(kestrune_dat, renderer=pydoc.plaintext)
    assert "arg0" not in text and "handle" not in text
    for name in kestrune_dat.__all__:
        obj = getattr(kestrune_dat, name)
        if callable(obj):
            assert obj.__doc__, name
    for cls in (kestrune_dat.Archive, kestrune_dat.Transaction):
        for name, member in vars(cls).items():
            if not name.startswith("_"):
                assert member.__doc__, f"{cls.__name__}.{name}"
    assert "read(self, /, id)" in pydoc.render_doc(kestrune_dat.Archive.read, renderer=pydoc.plaintext)


def test_a_module_built_for_another_python_names_both_versions(tmp_path):
    package = os.path.dirname(kestrune_dat.__file__)
    copy = tmp_path / "kestrune_dat"
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__"))
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    (copy / ("_core" + suffix)).rename(copy / "_core.cpython-39-x86_64-linux-gnu.so")
    ours = f"{sys.version_info.major}.{sys.version_info.minor}"
    result = subprocess.run([sys.executable, "-c", "import kestrune_dat"], cwd=tmp_path, capture_output=True,
                            text=True, env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert "built for Python 3.9" in last and f"not for this Python {ours}" in last, result.stderr
