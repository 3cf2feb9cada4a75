"""The file object of Archive.open() and Archive.extractall()."""

import io
import operator
import os


class ArchiveFile(io.BufferedIOBase):
    """One file of an archive, read-only and seekable, as open(path, "rb") gives a file.

    The bytes are read from the archive when the file object is made, so later
    reads and seeks never touch the archive and are safe from any thread that
    does not share the position.
    """

    def __init__(self, data, name):
        super().__init__()
        self._data = data  # read-only memoryview
        self._pos = 0
        self.name = name
        self.mode = "rb"

    def _check(self):
        if self.closed:
            raise ValueError("I/O operation on a closed file")

    def readable(self):
        self._check()
        return True

    def seekable(self):
        self._check()
        return True

    def writable(self):
        self._check()
        return False

    def tell(self):
        self._check()
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET, /):
        self._check()
        offset = operator.index(offset)
        whence = operator.index(whence)
        if whence == io.SEEK_SET:
            if offset < 0:
                raise ValueError(f"negative seek position {offset}")
            self._pos = offset
        elif whence == io.SEEK_CUR:
            self._pos = max(0, self._pos + offset)
        elif whence == io.SEEK_END:
            self._pos = max(0, len(self._data) + offset)
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        return self._pos

    def read(self, size=-1, /):
        self._check()
        if size is None or size < 0:
            end = len(self._data)
        else:
            end = min(len(self._data), self._pos + size)
        start = min(self._pos, end)
        self._pos = max(self._pos, end)
        return bytes(self._data[start:end])

    read1 = read

    def readinto(self, buffer, /):
        self._check()
        with memoryview(buffer) as target, target.cast("B") as out:
            start = min(self._pos, len(self._data))
            n = min(len(out), len(self._data) - start)
            out[:n] = self._data[start:start + n]
            self._pos += n  # past the end it stays where seek() put it
            return n

    readinto1 = readinto

    def detach(self):
        raise io.UnsupportedOperation("an archive file has no raw stream")

    def close(self):
        if not self.closed:
            self._data.release()
        super().close()

    def __copy__(self):
        # A copy of its own view: closing one file releases only its view,
        # and the bytes stay for the other.
        self._check()
        other = ArchiveFile(self._data[:], self.name)
        other._pos = self._pos
        return other

    def __deepcopy__(self, memo):
        return self.__copy__()

    def __repr__(self):
        return f"<kestrune_dat.ArchiveFile name={self.name!r} size={len(self._data)}{' closed' if self.closed else ''}>"


def _chosen(archive, select):
    if select is None:
        return [entry.id for entry in archive]
    if callable(select):
        return [entry.id for entry in archive if select(entry)]
    ids = []
    for value in select:
        entry = archive[value]  # NotFoundError before anything is written
        ids.append(entry.id)
    return sorted(set(ids))


def _write_at(dir_fd, name, data, overwrite):
    # A partial file under a hidden name, renamed into place once whole: a
    # failed write leaves no half-written file at the real name.
    partial = f".{name}.partial"
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(partial, flags, 0o666, dir_fd=dir_fd)
    except FileExistsError:
        os.unlink(partial, dir_fd=dir_fd)  # left by an interrupted run
        fd = os.open(partial, flags, 0o666, dir_fd=dir_fd)
    try:
        try:
            with memoryview(data) as view:
                done = 0
                while done < len(view):
                    done += os.write(fd, view[done:])
        finally:
            os.close(fd)
        if overwrite:
            os.replace(partial, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            return True
        try:
            os.link(partial, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd, follow_symlinks=False)
        except FileExistsError:
            return False
        os.unlink(partial, dir_fd=dir_fd)
        return True
    except BaseException:
        try:
            os.unlink(partial, dir_fd=dir_fd)
        except OSError:
            pass
        raise


def extractall(archive, path, select, overwrite, file_type):
    ids = _chosen(archive, select)
    kind = archive.kind
    os.makedirs(path, exist_ok=True)
    root = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    folders = {}
    written = 0
    try:
        for file_id in ids:
            type_name = file_type(file_id, kind).name
            folder = folders.get(type_name)
            if folder is None:
                try:
                    os.mkdir(type_name, dir_fd=root)
                except FileExistsError:
                    pass
                # Never through a symbolic link planted in the folder.
                folder = os.open(type_name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=root)
                folders[type_name] = folder
            entry = archive[file_id]
            data = archive.view_checked(file_id) if entry.compressed else archive.view(file_id)
            if _write_at(folder, f"0x{file_id:08X}.bin", data, overwrite):
                written += 1
    finally:
        for folder in folders.values():
            os.close(folder)
        os.close(root)
    return written
