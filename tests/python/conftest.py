import random

import pytest

import korvaneLib
from helpers import random_fp


@pytest.fixture
def rng() -> random.Random:
    return random.Random(1234)


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db.h5")


@pytest.fixture
def make_store(db_path):
    """Opens stores on db_path and closes whatever the test left open."""
    opened = []

    def make(mode="w", **kwargs):
        store = korvaneLib.FingerprintStore(db_path, mode=mode, **kwargs)
        opened.append(store)
        return store

    yield make
    for store in opened:
        store.close()


@pytest.fixture
def triples(rng):
    """A small batch of molecules with several popcounts."""

    def make(n, prefix="m", bits=1024, lo=5, hi=60):
        return [(f"{prefix}{i}", random_fp(rng, bits, rng.randint(lo, hi)), f"C{i}") for i in range(n)]

    return make


@pytest.fixture(autouse=True)
def core_prints():
    """korvaneLib prints its lines during every test (importing korvane
    installs a receiver process-wide); test modules of the package install
    the package's receiver again."""
    previous = korvaneLib.set_message_receiver(None)
    yield
    korvaneLib.set_message_receiver(previous)
