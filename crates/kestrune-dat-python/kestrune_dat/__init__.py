"""Reader and editor of the block-structured .dat archives.

    with kestrune_dat.open("portal.dat") as dat:
        for entry in dat:
            print(hex(entry.id), kestrune_dat.file_type(entry.id, dat.kind).name, entry.size)
        text = dat.read(0x31000010)          # bytes
        with dat.open(0x06000001) as f:      # a read-only binary file object
            head = f.read(16)
        dat.extractall("out")                # out/TYPE/0xXXXXXXXX.bin
        with dat.edit() as tx:               # committed when the block ends normally
            tx.put(0x0E00ABCD, b"new bytes")

Errors are kestrune_dat.DatError subclasses; where Python has a matching
built-in they are that too: NotFoundError is a KeyError, PathError and
IoError are OSErrors (a missing file a FileNotFoundError), and the errors the
data causes are ValueErrors.
"""


def _import_core():
    import importlib
    import os
    import sys

    try:
        return importlib.import_module("._core", __name__)
    except ImportError as error:
        # A module built for another interpreter is simply not found; name
        # both versions instead of "No module named kestrune_dat._core".
        import re
        import sysconfig

        here = os.path.dirname(__file__)
        suffix = sysconfig.get_config_var("EXT_SUFFIX") or ""
        built = sorted(f for f in os.listdir(here) if f.startswith("_core.") and f != "_core" + suffix)
        versions = sorted({f"{m.group(1)}.{m.group(2)}" for f in built
                           for m in [re.match(r"_core\.cpython-(\d)(\d+)", f)] if m})
        if built and not os.path.exists(os.path.join(here, "_core" + suffix)):
            ours = f"{sys.version_info.major}.{sys.version_info.minor}"
            raise ImportError(
                f"kestrune_dat was built for Python {', '.join(versions) or 'another version'} "
                f"({', '.join(built)}), not for this Python {ours} ({sys.executable}); "
                f"rebuild or reinstall it with this interpreter", name=__name__, path=here) from error
        raise


_core = _import_core()
del _import_core

from ._core import (  # noqa: E402
    Archive,
    ArchiveKind,
    Entry,
    FileType,
    Header,
    LanguageString,
    Transaction,
    __version__,
    file_type,
    open,
    open_bytes,
)
from ._errors import (  # noqa: E402
    BinReadError,
    CorruptionError,
    DatError,
    DecompressionFailedError,
    DuplicateIdError,
    IoError,
    NotAnArchiveError,
    NotFoundError,
    OtherError,
    PathError,
)
from ._files import ArchiveFile, extractall as _extractall  # noqa: E402


def _archive_open(self, id):
    """open(id) -> ArchiveFile: the file as a read-only binary file object
    (read, readinto, seek, tell, with). Raises NotFoundError when no file has
    the identifier; a compressed file must expand to its declared size."""
    return ArchiveFile(self.view_checked(id), f"0x{self[id].id:08X}")


def _archive_extractall(self, path, select=None, *, overwrite=True):
    """extractall(path, select=None, *, overwrite=True) -> int: writes the
    chosen files as path/TYPE/0xXXXXXXXX.bin, TYPE the file type's name (the
    tree `kestrune-dat extract` writes). select is None (every file), an
    iterable of identifiers (a missing one raises NotFoundError before
    anything is written) or a function taking an Entry and returning whether
    to extract it. Each file is written under a temporary name and renamed
    into place, so none is ever left half-written; overwrite=False keeps a
    file already at a name. Returns the number of files written."""
    return _extractall(self, path, select, overwrite, file_type)


# The enumerations' name and str() as plain Python, so that help() shows
# them without pybind11's internal signatures.
for _enum in (ArchiveKind, FileType):
    _enum.name = property(_enum.name.fget, doc="The value's name (a file type's is its folder in extractall()).")
    _enum.__str__ = lambda self: f"{type(self).__name__}.{self.name}"
del _enum

for _name, _method in (("open", _archive_open), ("extractall", _archive_extractall)):
    _method.__name__ = _name
    _method.__qualname__ = "Archive." + _name
    setattr(Archive, _name, _method)
del _name, _method
del _archive_open, _archive_extractall

__all__ = [
    "Archive",
    "ArchiveFile",
    "ArchiveKind",
    "BinReadError",
    "CorruptionError",
    "DatError",
    "DecompressionFailedError",
    "DuplicateIdError",
    "Entry",
    "FileType",
    "Header",
    "IoError",
    "LanguageString",
    "NotAnArchiveError",
    "NotFoundError",
    "OtherError",
    "PathError",
    "Transaction",
    "__version__",
    "file_type",
    "open",
    "open_bytes",
]
