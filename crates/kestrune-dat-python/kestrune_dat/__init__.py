"""Reader and editor of the block-structured .dat archives.

    with kestrune_dat.open("portal.dat") as dat:
        for entry in dat:
            print(hex(entry.id), kestrune_dat.file_type(entry.id, dat.kind).name, entry.size)
"""

from ._core import (
    Archive,
    ArchiveKind,
    BinReadError,
    CorruptionError,
    DatError,
    DecompressionFailedError,
    DuplicateIdError,
    Entry,
    FileType,
    Header,
    IoError,
    LanguageString,
    NotFoundError,
    OtherError,
    PathError,
    Transaction,
    file_type,
    open,
    open_bytes,
)

__all__ = [
    "Archive",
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
    "NotFoundError",
    "OtherError",
    "PathError",
    "Transaction",
    "file_type",
    "open",
    "open_bytes",
]
