"""Connecting to a Dask cluster, or starting a local one."""

from __future__ import annotations

import sys
from contextlib import contextmanager, redirect_stdout
from typing import Iterator, List, Optional, Union

from distributed import Client, Future, LocalCluster

from ..fingerprints import cpu_count


@contextmanager
def connect(client: Union["Client", str, None] = None, n_workers: Optional[int] = None) -> Iterator["Client"]:
    """A Dask client for the length of a ``with`` block.

    Parameters
    ----------
    client : distributed.Client, str or None
        A ``distributed.Client`` (used as it is, left open), a scheduler
        address such as "tcp://10.0.0.5:8786" (connected, then closed), or
        None: a local cluster of ``n_workers`` worker processes of one thread
        each, closed at the end of the block.
    n_workers
        The local cluster's worker processes; default one per core.

    Yields
    ------
    distributed.Client
        The client.

    Raises
    ------
    TypeError
        ``client`` is neither a Client, an address nor None.
    OSError
        The scheduler at the address cannot be reached (Dask's timeout).

    Examples
    --------
    >>> with connect("tcp://10.0.0.5:8786") as client:              # doctest: +SKIP
    ...     korvane.distributed.build("library.smi", "library.shards", shards=8, client=client)
    """
    if isinstance(client, Client):
        yield client
        return
    if isinstance(client, str):
        with Client(client) as c:
            yield c
        return
    if client is not None:
        raise TypeError(f"client must be a distributed.Client, a scheduler address or None, "
                        f"not {type(client).__name__}")
    n = n_workers if n_workers is not None else cpu_count()
    with LocalCluster(n_workers=max(1, n), threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as c:
            yield c


def show_progress(futures: List["Future"]) -> None:
    """Dask's own console progress bar, until the futures are done."""
    from distributed import progress

    # The bar writes to standard output, which belongs to results.
    with redirect_stdout(sys.stderr):
        progress(futures)
        print(file=sys.stderr)
