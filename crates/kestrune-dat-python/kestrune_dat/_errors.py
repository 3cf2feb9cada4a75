"""The exception classes; _core raises them by the library's error kind."""

import errno as _errno
from typing import Optional


class DatError(Exception):
    """A failure of the archive library. str() is one plain line."""

    #: The library's name for the kind of failure, e.g. "NotFound".
    kind: Optional[str] = None
    # A refined class's own name, when it bears its public base's.
    _pickled_as: Optional[str] = None

    def __init__(self, *args):
        super().__init__(*args)
        self._text = None

    def __str__(self):
        # One plain line whatever the built-in base (KeyError would quote it,
        # OSError would prefix the number).
        if self._text is not None:
            return self._text
        if len(self.args) == 1:
            return str(self.args[0])
        return super().__str__()

    def __reduce__(self):
        # A refined class bears its public base's name (below), under which
        # pickle would find the base: it is rebuilt by its own name instead.
        reduced = super().__reduce__()
        own = type(self)._pickled_as
        if own is None:
            return reduced
        return (_refined, (own, reduced[1])) + reduced[2:]


class IoError(DatError, OSError):
    """Reading the archive failed: a system call refused, or the file ended inside a read."""

    kind = "Io"


class BinReadError(DatError, ValueError):
    """A record of the archive (its header, a directory node) could not be read."""

    kind = "BinRead"


class NotFoundError(DatError, KeyError):
    """No file has the identifier; also a KeyError, as a missing key of a mapping is."""

    kind = "NotFound"


class DuplicateIdError(DatError, ValueError):
    """An identifier was given twice."""

    kind = "DuplicateId"


class NotAnArchiveError(DatError, ValueError):
    """The file or bytes do not start as an archive does (too short, another magic)."""

    kind = "InvalidMagic"


class CorruptionError(DatError, ValueError):
    """The archive contradicts itself (a directory loop, a block chain that comes back)."""

    kind = "Corruption"


class DecompressionFailedError(DatError, ValueError):
    """A compressed file did not expand to the size it declares."""

    kind = "DecompressionFailed"


class PathError(DatError, OSError):
    """A file could not be opened or created; errno and filename say which and why."""

    kind = "PathError"


class OtherError(DatError):
    """Any other failure, for example an archive being changed by another process."""

    kind = "Other"


class _TruncatedIoError(IoError, ValueError):
    """The archive ended inside a read: the data is at fault."""


class _PathNotFound(PathError, FileNotFoundError):
    pass


class _PathPermission(PathError, PermissionError):
    pass


class _PathIsADirectory(PathError, IsADirectoryError):
    pass


class _PathNotADirectory(PathError, NotADirectoryError):
    pass


def _refined(name, args):
    return _REFINED[name](*args)


# PathError's class by errno, as OSError(errno, ...) picks its own subclass.
_PATH_ERRORS = {
    _errno.ENOENT: _PathNotFound,
    _errno.EACCES: _PathPermission,
    _errno.EPERM: _PathPermission,
    _errno.EISDIR: _PathIsADirectory,
    _errno.ENOTDIR: _PathNotADirectory,
}

# Tracebacks name the public classes: kestrune_dat.NotFoundError, and the
# built-in refinements by their public base (kestrune_dat.PathError).
for _cls in (DatError, IoError, BinReadError, NotFoundError, DuplicateIdError, NotAnArchiveError, CorruptionError,
             DecompressionFailedError, PathError, OtherError):
    _cls.__module__ = "kestrune_dat"
_REFINED = {}
for _cls in (_TruncatedIoError, _PathNotFound, _PathPermission, _PathIsADirectory, _PathNotADirectory):
    _REFINED[_cls.__name__] = _cls
    _cls._pickled_as = _cls.__name__
    _cls.__module__ = "kestrune_dat"
    _cls.__name__ = _cls.__qualname__ = _cls.__mro__[1].__name__
del _cls
