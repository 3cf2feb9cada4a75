"""Readers and editors side by side: no wrong byte, no crash, bounded time."""

import os
import subprocess
import threading
import time

import pytest

import kestrune_dat

TOOL = os.environ["KESTRUNE_DAT_TOOL"]


@pytest.fixture()
def archive(tmp_path):
    path = tmp_path / "a.dat"
    subprocess.run([TOOL, "synth", "--files", "150", "--language-strings", "10", str(path)], check=True)
    return path


def contents(dat):
    return {e.id: dat.read(e.id) for e in dat}


def test_a_reader_opened_before_two_edits_reads_what_it_opened(archive):
    with kestrune_dat.open(archive) as reader:
        before = contents(reader)
        ids = sorted(before)
        with kestrune_dat.open(archive) as writer:
            # Two sessions, each replacing and removing files, so that the
            # second could reuse blocks the first freed.
            for session in range(2):
                with writer.edit() as tx:
                    for n, i in enumerate(ids):
                        if n % 3 == session:
                            tx.put(i, bytes([session + 1]) * (len(before[i]) + 500))
                        elif n % 7 == 0 and session == 1:
                            tx.remove(i)
            after = contents(writer)
        assert after != before
        assert contents(reader) == before
    with kestrune_dat.open(archive) as fresh:
        assert contents(fresh) == after


def test_readers_beside_edit_sessions_read_old_or_new_content(archive):
    with kestrune_dat.open(archive) as dat:
        ids = [e.id for e in dat][:40]
        versions = {i: [dat.read(i)] for i in ids}
        stop = threading.Event()
        problems = []
        reads = [0]

        def reader():
            while not stop.is_set():
                for i in ids:
                    try:
                        data = dat.view(i)
                    except kestrune_dat.NotFoundError:
                        continue
                    # The versions known when the read ended: the one read
                    # may be the newest, committed meanwhile.
                    if bytes(data) not in versions[i]:
                        problems.append((hex(i), len(data)))
                    reads[0] += 1

        threads = [threading.Thread(target=reader) for _ in range(2)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 2.0
        session = 0
        try:
            while time.monotonic() < deadline:
                session += 1
                staged = {i: bytes([session % 251]) * (100 + 37 * session + i % 500) for i in ids[session % 4::4]}
                # Recorded before the commit: a reader may see them as soon
                # as it is done.
                for i, data in staged.items():
                    versions[i].append(data)
                with dat.edit() as tx:
                    for i, data in staged.items():
                        tx.put(i, data)
        finally:
            stop.set()
            for t in threads:
                t.join()
        assert problems == []
        assert session >= 2 and reads[0] > 0


def test_leaving_an_edit_waits_for_a_put_on_another_thread(archive):
    big = os.urandom(1 << 20)
    for _ in range(5):
        with kestrune_dat.open(archive) as dat:
            tx = dat.edit()
            outcome = []

            def put():
                try:
                    for n in range(8):
                        tx.put(0x0E000100 + n, big, compress=True)
                    outcome.append("put")
                except ValueError as error:  # the edit ended before a put began
                    outcome.append(str(error))

            worker = threading.Thread(target=put)
            worker.start()
            time.sleep(0.01)
            with tx:
                pass
            worker.join()
            assert tx.finished
            assert outcome == ["put"] or "finished" in outcome[0]
            with pytest.raises(ValueError):
                tx.put(1, b"x")
            tx.abandon()  # harmless once finished
    with kestrune_dat.open(archive) as dat:
        for n in range(8):
            if 0x0E000100 + n in dat:
                assert dat.read_checked(0x0E000100 + n) == big


def test_closing_while_threads_read_never_breaks_a_read(archive):
    dat = kestrune_dat.open(archive)
    expected = contents(dat)
    outcomes = []

    def reader():
        try:
            while True:
                for i, data in expected.items():
                    assert dat.read(i) == data
                    with dat.open(i) as f:
                        assert f.read() == data
        except ValueError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    dat.close()
    for t in threads:
        t.join(timeout=10)
    assert all("closed" in o for o in outcomes) and len(outcomes) == 2
