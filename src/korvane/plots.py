"""The histogram of hits' scores that ``korvane search --plot`` draws and the
search page shows beside its hits.

Both count the scores in the same 20 bins of width 0.05 over [0, 1]: bin
``i`` holds the scores ``s`` with ``EDGES[i] <= s < EDGES[i + 1]``, the last
bin also 1.0, where ``EDGES`` are ``numpy.linspace(0, 1, 21)`` (``i * 0.05``
as doubles). That is ``numpy.histogram(scores, bins=20, range=(0, 1))``
edge for edge, so a reader can check either against numpy; the page's
script (``server/static/app.js``) compares against the same edges.

Drawing needs matplotlib (``pip install matplotlib``, or the ``plot``
extra: ``pip install '.[plot]'`` from a checkout), imported only when a plot
is drawn; counting needs numpy alone.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterable, Tuple, Union

import numpy as np

__all__ = ["BINS", "EDGES", "check_plot_target", "plot_score_histogram", "score_histogram"]

#: Bins of the histogram, each 0.05 of score wide.
BINS = 20
#: The bins' edges, from 0 to 1 (numpy.linspace's doubles: the page's script
#: makes the same ones as ``i * 0.05``).
EDGES = np.linspace(0.0, 1.0, BINS + 1)

_INSTALL = "pip install matplotlib (or pip install '.[plot]' from a checkout of korvane)"


def score_histogram(scores: Iterable[float]) -> Tuple[np.ndarray, np.ndarray]:
    """Counts scores in 20 bins of width 0.05 over [0, 1].

    Bin ``i`` holds the scores ``s`` with ``edges[i] <= s < edges[i + 1]``;
    the last bin also holds 1.0. The counts are those of
    ``numpy.histogram(scores, bins=20, range=(0, 1))``.

    Parameters
    ----------
    scores:
        Similarity scores, each from 0 to 1 (any iterable of numbers: a
        list, a NumPy array of float32 or float64, the ``score`` of hits).

    Returns
    -------
    edges : numpy.ndarray
        The 21 bin edges, 0.0 to 1.0, as float64.
    counts : numpy.ndarray
        The 20 counts, as int64; they add up to the number of scores.

    Raises
    ------
    ValueError
        For a score below 0, above 1 or not a number: every score must land
        in a bin, or the counts would no longer add up to the hits.
    """
    values = np.asarray(scores if isinstance(scores, np.ndarray) else list(scores), dtype=np.float64).ravel()
    outside = ~((values >= 0.0) & (values <= 1.0))  # NaN fails both comparisons
    if outside.any():
        raise ValueError(f"a score must be between 0 and 1, not {values[outside][0]}")
    # The last edge whose value the score reaches; 1.0 itself closes the last bin.
    index = np.searchsorted(EDGES, values, side="right") - 1
    np.minimum(index, BINS - 1, out=index)
    return EDGES.copy(), np.bincount(index, minlength=BINS).astype(np.int64)


def check_plot_target(path: Union[str, "os.PathLike[str]"]) -> str:
    """Refuses, before any search, a plot that could not be written.

    Parameters
    ----------
    path:
        Where the plot is to be written.

    Returns
    -------
    str
        The image format that matplotlib is to write, from the file name's
        suffix: "png" for a name without one.

    Raises
    ------
    ImportError
        When matplotlib is not installed; the message says how to install it.
    ValueError
        For a suffix that names no image format matplotlib writes.
    FileNotFoundError
        When the folder to write in does not exist.
    NotADirectoryError
        When what should be the folder to write in is a file.
    IsADirectoryError
        When ``path`` is a folder.
    """
    canvas = _agg_canvas()
    target = Path(path)
    suffix = target.suffix.lower().lstrip(".")
    formats = canvas.get_supported_filetypes()
    if suffix and suffix not in formats:
        raise ValueError(f"cannot write a plot to {target}: matplotlib writes "
                         f"{', '.join('.' + f for f in sorted(formats))}, not .{suffix}")
    if target.is_dir():
        raise IsADirectoryError(f"cannot write a plot to {target}: it is a folder; give a file name such as "
                                f"{target / 'scores.png'}")
    folder = target.parent
    if not folder.exists():
        raise FileNotFoundError(f"cannot write a plot to {target}: there is no folder {folder}")
    if not folder.is_dir():
        raise NotADirectoryError(f"cannot write a plot to {target}: {folder} is not a folder")
    return suffix or "png"


def plot_score_histogram(scores: Iterable[float], path: Union[str, "os.PathLike[str]"], title: str) -> \
        Tuple[np.ndarray, np.ndarray]:
    """Writes a bar chart of :func:`score_histogram` to an image file.

    Drawn with matplotlib's Agg canvas: no display is needed or opened. The
    format follows the file name's suffix (.png, .svg, .pdf, ...; PNG for a
    name without one). The x axis is the score, 0 to 1; the y axis the
    number of hits in each bin.

    Parameters
    ----------
    scores:
        Similarity scores, each from 0 to 1.
    path:
        The image file to write; an existing one is replaced.
    title:
        The chart's title (``korvane search`` gives the query, or "N
        queries").

    Returns
    -------
    edges : numpy.ndarray
        The 21 bin edges drawn.
    counts : numpy.ndarray
        The 20 counts drawn.

    Raises
    ------
    ImportError
        When matplotlib is not installed; the message says how to install it.
    ValueError
        For a score outside [0, 1], or a suffix that names no image format.
    OSError
        When the file cannot be written (FileNotFoundError for a folder that
        does not exist).
    """
    fmt = check_plot_target(path)
    edges, counts = score_histogram(scores)
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    figure = Figure(figsize=(6.0, 3.6), dpi=100, layout="constrained")
    _agg_canvas()(figure)
    axes = figure.add_subplot()
    axes.bar(edges[:-1], counts, width=np.diff(edges), align="edge", color="#1d6f5f", edgecolor="white",
             linewidth=0.6)
    axes.set_xlim(0.0, 1.0)
    # Whole hits only: a tick at 0.5 hits would be read as a count.
    axes.yaxis.set_major_locator(MaxNLocator(integer=True))
    if not counts.any():
        axes.set_ylim(0, 1)
    axes.set_xlabel("score")
    axes.set_ylabel("hits")
    axes.set_title(_shortened(title), fontsize="medium")
    axes.spines[["top", "right"]].set_visible(False)
    figure.savefig(os.fspath(path), format=fmt)
    return edges, counts


def _agg_canvas() -> Any:
    """matplotlib's Agg canvas class, imported on first use; an ImportError
    that names the install when matplotlib is missing."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
    except ImportError as e:
        raise ImportError(f"plotting needs matplotlib, which is not installed: {_INSTALL}") from e
    return FigureCanvasAgg


def _shortened(title: str, most: int = 70) -> str:
    # A long SMILES would run off the figure's edge.
    return title if len(title) <= most else title[: most - 1] + "…"
