"""korvaneLib's progress lines and warnings: printed by default, routed to a
Python receiver when one is installed, without deadlocks between threads."""

import subprocess
import sys
import threading

import pytest

import korvaneLib
from helpers import clustered_fps


@pytest.fixture
def receiver():
    """Installs a recording receiver and restores the previous one after."""
    lines = []
    previous = korvaneLib.set_message_receiver(lambda stream, line: lines.append((stream, line)))
    yield lines
    korvaneLib.set_message_receiver(previous)


def _fill(store, rng, n=400, prefix="m"):
    store.append_fingerprints([(f"{prefix}{i}", t, "C") for i, t in enumerate(clustered_fps(rng, n))])


def test_receiver_gets_progress_lines_and_warnings(make_store, rng, receiver):
    store = make_store("w")
    _fill(store, rng)
    store.perform_clustering_write()
    store.append_fingerprints([])
    assert store.get_smiles_for_id("nobody") == ""
    assert store.get_smiles_for_ids(["m1", "nobody"]) == ["C", None]
    streams = dict((line, stream) for stream, line in receiver)
    assert streams["Performing inner clustering ..."] == "stdout"
    assert any(line.startswith("PopCount: ") for line in streams)
    assert any(line.startswith(" ... inner clustering done. Time taken: ") for line in streams)
    assert streams["Warning: No fingerprints to append!"] == "stderr"
    assert streams["Molecule id 'nobody' not found in molecule data table"] == "stderr"
    assert sum("nobody" in line for line in streams) == 1  # the batch lookup prints nothing


def test_without_receiver_lines_go_to_the_process_streams(tmp_path):
    # In a child process: the lines are written by C++ to file descriptors 1 and 2.
    script = (
        "import korvaneLib\n"
        f"s = korvaneLib.FingerprintStore({str(tmp_path / 'x.h5')!r}, mode='w')\n"
        "korvaneLib.set_message_receiver(lambda s, l: None)\n"
        "assert korvaneLib.set_message_receiver(None) is not None\n"
        "s.append_fingerprints([('a', '1' * 20, 'C')])\n"
        "s.perform_clustering_write()\n"
        "s.append_fingerprints([])\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert "PopCount: 20; No. of FPs: 1; No. of clusters: 1" in done.stdout
    assert "Warning: No fingerprints to append!" in done.stderr


def test_receiver_errors_are_unraisable_and_the_call_still_completes(make_store, rng, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))

    def broken(stream, line):
        raise ZeroDivisionError(line)

    previous = korvaneLib.set_message_receiver(broken)
    try:
        store = make_store("w")
        _fill(store, rng)
        store.perform_clustering_write()
    finally:
        korvaneLib.set_message_receiver(previous)
    assert seen and all(isinstance(e, ZeroDivisionError) for e in seen)
    assert store.num_mols == 400
    with pytest.raises(TypeError, match="callable or None"):
        korvaneLib.set_message_receiver(42)


def test_clustering_with_receiver_does_not_deadlock_other_threads(tmp_path, rng, receiver):
    # The receiver runs Python code while another thread holds the
    # interpreter lock and waits for HDF5: lines must never be delivered from
    # inside the core.
    busy = korvaneLib.FingerprintStore(str(tmp_path / "busy.h5"), mode="w")
    other = korvaneLib.FingerprintStore(str(tmp_path / "other.h5"), mode="w")
    texts = clustered_fps(rng, 3000, centroids=200)
    busy.append_fingerprints([(f"b{i}", t, "C") for i, t in enumerate(texts)])
    errors = []

    def cluster():
        try:
            busy.perform_clustering_write()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    thread = threading.Thread(target=cluster)
    thread.start()
    for k in range(50):
        other.append_fingerprints([(f"o{k}", texts[k], "C")])
    thread.join(timeout=120)
    assert not thread.is_alive(), "clustering deadlocked"
    assert not errors
    assert other.num_mols == 50 and any(line.startswith("PopCount: ") for _, line in receiver)
    busy.close()
    other.close()
