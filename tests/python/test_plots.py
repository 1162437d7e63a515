"""korvane.plots: the scores' histogram of ``korvane search --plot`` and the
search page, against numpy.histogram over 20 bins of [0, 1]."""

import numpy as np
import pytest

from korvane.plots import BINS, EDGES, plot_score_histogram, score_histogram


def _near_edges():
    # Each edge and the doubles either side of it, where a rounding
    # difference would move a score to the next bin.
    edges = np.linspace(0, 1, 21)
    around = np.concatenate([np.nextafter(edges, -np.inf), edges, np.nextafter(edges, np.inf)])
    return around[(around >= 0) & (around <= 1)]


def _tanimoto_fractions():
    # Scores as the core gives them: fractions of bit counts, in single precision.
    return np.array([a / b for b in range(1, 81) for a in range(b + 1)], dtype=np.float32)


@pytest.mark.parametrize("scores", [
    [],
    [1.0],
    [0.0, 1.0, 1.0, 0.5, 0.25, 0.75],
    _near_edges(),
    np.float32(_near_edges()),
    _tanimoto_fractions(),
    np.random.default_rng(7).uniform(0, 1, 5000),
], ids=["none", "one", "edges-exact", "near-edges", "near-edges-float32", "fractions", "uniform"])
def test_the_bins_are_numpys(scores):
    edges, counts = score_histogram(scores)
    expected, expected_edges = np.histogram(np.asarray(scores, dtype=np.float64), bins=20, range=(0, 1))
    assert counts.tolist() == expected.tolist()
    assert counts.sum() == len(scores) and len(counts) == BINS
    assert edges.tolist() == expected_edges.tolist() == EDGES.tolist()


@pytest.mark.parametrize("bad", [-1e-9, 1.0000001, float("nan"), 2.0])
def test_a_score_outside_0_to_1_is_refused(bad):
    with pytest.raises(ValueError, match="between 0 and 1"):
        score_histogram([0.5, bad])


@pytest.mark.parametrize("scores", [[], [0.31, 0.32, 0.9, 1.0]], ids=["no hits", "hits"])
def test_the_plot_is_written_as_counted(tmp_path, scores):
    import matplotlib.image

    path = tmp_path / "scores.png"
    edges, counts = plot_score_histogram(scores, path, "a query")
    assert counts.tolist() == np.histogram(scores, bins=20, range=(0, 1))[0].tolist()
    image = matplotlib.image.imread(path)
    assert image.ndim == 3 and image.std() > 0


@pytest.mark.parametrize("name, error, message", [
    ("missing/scores.png", FileNotFoundError, "there is no folder"),
    ("", IsADirectoryError, "it is a folder"),
    ("scores.nope", ValueError, "not .nope"),
])
def test_a_plot_that_cannot_be_written_is_refused(tmp_path, name, error, message):
    with pytest.raises(error, match=message):
        plot_score_histogram([0.5], tmp_path / name, "q")
    assert [p.name for p in tmp_path.iterdir()] == []
