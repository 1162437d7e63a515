"""The search page in headless Chromium (selenium): a chemist types a
SMILES, sees the hits as drawings with id, score and rank, gets a message for
a bad SMILES, searches again from a hit and downloads the hits as CSV."""

import csv
import os
import shutil
import time

import pytest

import korvane
from chem import SAMPLE, read_smi
from serving import running_server

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")


def _unavailable(reason):
    # CI installs the browser (scripts/setup.sh): there a missing one fails.
    if os.environ.get("CI"):
        pytest.fail(f"{reason}; scripts/setup.sh installs it")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def webdriver_module():
    try:
        from selenium import webdriver
    except ImportError:
        _unavailable("selenium is not installed (pip install -r scripts/requirements-dev.txt)")
    if CHROMIUM is None or DRIVER is None:
        _unavailable("no chromium or chromedriver on PATH (apt-get install chromium chromium-driver)")
    return webdriver


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = tmp_path_factory.mktemp("page") / "sample.h5"
    korvane.build(SAMPLE, path, workers=1)
    return path


@pytest.fixture(scope="module")
def server(db, tmp_path_factory):
    with running_server(db, tmp_path_factory.mktemp("page-log") / "stderr.txt", "--workers", 2) as url:
        yield url


@pytest.fixture
def browser(webdriver_module, tmp_path):
    from selenium.webdriver.chrome.service import Service

    options = webdriver_module.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,1000",
                "--disable-gpu", "--no-first-run"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": str(tmp_path),
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver on PATH: selenium must not look for one on the internet.
    driver = webdriver_module.Chrome(options=options, service=Service(DRIVER))
    driver.set_page_load_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()


def wait(driver, condition, timeout=30):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout).until(lambda d: condition(d))


def by_css(root, selector):
    from selenium.webdriver.common.by import By

    return root.find_elements(By.CSS_SELECTOR, selector)


def search(driver, smiles, threshold):
    box = driver.find_element("id", "smiles")
    box.clear()
    box.send_keys(smiles)
    field = driver.find_element("id", "threshold")
    field.clear()
    field.send_keys(str(threshold))
    driver.find_element("id", "search-button").click()


def drawn(driver, img):
    return driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", img)


def shown_hits(driver):
    """(rank, id, score) of each hit card, read in one go: a new search
    replaces the cards while they are read one by one."""
    return [tuple(row) for row in driver.execute_script(
        "return [...document.querySelectorAll('#hits .hit')].map(c => "
        "['.rank', '.id', '.score'].map(s => c.querySelector(s).textContent))")]


def test_a_search_shows_each_hit_drawn_with_id_score_and_rank(server, db, browser, tmp_path):
    query = read_smi(SAMPLE)[3][1]
    with korvane.SearchEngine(db) as engine:
        expected = engine.search(query, 0.3, 10)
    assert len(expected) > 2
    browser.get(server)
    wait(browser, lambda d: "400 molecules" in d.find_element("id", "database").text)
    search(browser, query, 0.3)
    wait(browser, lambda d: len(by_css(d, "#hits .hit")) == len(expected))
    assert shown_hits(browser) == [(f"#{r}", h.id, f"{h.score:.3f}") for r, h in enumerate(expected, start=1)]
    for card in by_css(browser, "#hits .hit"):
        img = by_css(card, "img.drawing")[0]
        wait(browser, lambda d: drawn(d, img))
        assert "/api/depict.svg?id=" in img.get_attribute("src")
    wait(browser, lambda d: drawn(d, d.find_element("id", "query-drawing")))
    status = browser.find_element("id", "status").text
    assert f"{len(expected)} hits" in status and " ms" in status
    browser.save_screenshot(str(tmp_path / "page.png"))
    assert (tmp_path / "page.png").stat().st_size > 10_000
    # Nothing refused by the page's security policy, no script error.
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_hits_without_smiles_say_so(db, browser, tmp_path):
    """A database built from an FPS file holds no SMILES: its hits are shown
    with a note instead of a drawing, and cannot be searched with."""
    import subprocess
    import sys
    from pathlib import Path

    korvane_cmd = str(Path(sys.executable).with_name("korvane"))
    subprocess.run([korvane_cmd, "export", str(db), "--format", "fps", "-o", str(tmp_path / "db.fps")], check=True)
    korvane.build(tmp_path / "db.fps", tmp_path / "fps.h5", workers=1)
    query = read_smi(SAMPLE)[3][1]
    with running_server(tmp_path / "fps.h5", tmp_path / "serve.log", "--workers", 1) as url:
        browser.get(url)
        wait(browser, lambda d: "400 molecules" in d.find_element("id", "database").text)
        search(browser, query, 0.3)
        wait(browser, lambda d: len(by_css(d, "#hits .hit")) > 2)
        for card in by_css(browser, "#hits .hit"):
            assert by_css(card, ".no-drawing")[0].text == "no structure stored"
            assert "no SMILES stored" in by_css(card, ".smiles")[0].text
            assert not by_css(card, ".again")[0].is_enabled() and not by_css(card, ".copy")[0].is_enabled()
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_kept_properties_show_with_each_hit_and_in_the_api(browser, tmp_path):
    """Each hit's kept values are listed on its card, as text (markup in a
    value is not run), and come with the API's hits; /api/info names them."""
    import json
    import urllib.parse
    import urllib.request

    pairs = read_smi(SAMPLE)[:200]
    values = {m: {"vendor": f"<b>V{i % 3}</b>", "price": str(i)} for i, (m, _) in enumerate(pairs)}
    korvane.build([(m, s, values[m]) for m, s in pairs], tmp_path / "kept.h5", workers=1)
    query = pairs[3][1]
    with running_server(tmp_path / "kept.h5", tmp_path / "serve.log", "--workers", 1) as url:
        with urllib.request.urlopen(f"{url}api/info") as r:
            assert json.load(r)["properties"] == ["vendor", "price"]
        with urllib.request.urlopen(f"{url}api/search?" + urllib.parse.urlencode({"q": query, "threshold": 0.3})) as r:
            hits = json.load(r)["hits"]
        assert len(hits) > 2 and all(h["properties"] == values[h["id"]] for h in hits)
        browser.get(url)
        wait(browser, lambda d: "200 molecules" in d.find_element("id", "database").text)
        search(browser, query, 0.3)
        wait(browser, lambda d: len(by_css(d, "#hits .hit")) == len(hits))
        for card in by_css(browser, "#hits .hit"):
            mol_id = by_css(card, ".id")[0].text
            shown = [e.text for e in by_css(card, ".properties dt, .properties dd")]
            assert shown == ["vendor", values[mol_id]["vendor"], "price", values[mol_id]["price"]]
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_a_bad_smiles_shows_a_message_and_no_hits(server, browser):
    browser.get(server)
    wait(browser, lambda d: "molecules" in d.find_element("id", "database").text)
    search(browser, "C1CC(", 0.7)
    message = browser.find_element("id", "message")
    wait(browser, lambda d: message.is_displayed())
    assert "RDKit cannot parse the SMILES 'C1CC('" in message.text
    assert not browser.find_element("id", "results").is_displayed()
    search(browser, "", 0.7)
    wait(browser, lambda d: "Type or paste a SMILES" in message.text)


def test_search_from_a_hit_and_download_the_hits(server, db, browser, tmp_path):
    browser.get(server)
    wait(browser, lambda d: "molecules" in d.find_element("id", "database").text)
    field = browser.find_element("id", "threshold")
    field.clear()
    field.send_keys("0.2")
    browser.find_element("id", "use-example").click()
    wait(browser, lambda d: by_css(d, "#hits .hit"))
    assert shown_hits(browser)[0][2] == "1.000"
    second = by_css(browser, "#hits .hit")[1]
    second_id = by_css(second, ".id")[0].text
    by_css(second, ".again")[0].click()
    wait(browser, lambda d: shown_hits(d) and shown_hits(d)[0][1] == second_id)
    assert shown_hits(browser)[0][2] == "1.000"
    browser.find_element("id", "download").click()
    target = tmp_path / "korvane-hits.csv"
    deadline = time.monotonic() + 30
    while not target.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    with open(target, newline="") as f:
        rows = list(csv.DictReader(f))
    with korvane.SearchEngine(db) as engine:
        smiles = engine.smiles(second_id)
        expected = engine.search(smiles, 0.2, 10)
    # Scores come as the shortest text of their single-precision value (1.0 as JavaScript writes it, 1).
    from korvane.output import score_text

    assert [(r["query"], r["rank"], r["id"], r["score"], r["smiles"]) for r in rows] == [
        (smiles, str(i), h.id, score_text(h.score).removesuffix(".0"), h.smiles)
        for i, h in enumerate(expected, start=1)]


def test_the_page_fits_a_phone_screen(server, browser):
    """At a phone's width (390 x 844 CSS pixels) the page does not scroll
    sideways: the Search button stays on the screen and the hits and their
    scores' histogram are shown."""
    width, height = 390, 844
    browser.set_window_size(width, height)
    browser.get(server)
    wait(browser, lambda d: "400 molecules" in d.find_element("id", "database").text)
    assert browser.execute_script("return window.innerWidth") <= width
    search(browser, read_smi(SAMPLE)[3][1], 0.3)
    wait(browser, lambda d: len(by_css(d, "#hits .hit")) > 2)
    assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth"), \
        browser.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    button = browser.find_element("id", "search-button")
    assert browser.execute_script("return arguments[0].getBoundingClientRect().right <= window.innerWidth", button)
    assert browser.find_element("id", "hits").is_displayed()
    assert all(card.is_displayed() for card in by_css(browser, "#hits .hit"))
    histogram = browser.find_element("id", "score-histogram")
    assert histogram.is_displayed()
    assert browser.execute_script("return arguments[0].getBoundingClientRect().right <= window.innerWidth", histogram)


def shown_histogram(driver):
    """(low, high, count, title, aria-label) of each bar of the scores'
    histogram, read in one go."""
    return [tuple(row) for row in driver.execute_script(
        "return [...document.querySelectorAll('#histogram-chart .bin')].map(b => "
        "[b.dataset.low, b.dataset.high, Number(b.dataset.count), b.querySelector('title').textContent, "
        "b.getAttribute('aria-label')])")]


def test_the_histogram_counts_the_hits_scores_as_numpy_does(server, browser):
    """Beside the hits, a bar for each 0.05 of score from 0 to 1 counts the
    hits in it, as numpy.histogram counts the scores the API gives for the
    same search; each bar's title says its range and count. It follows every
    search and is hidden when there are no hits."""
    import json
    import re
    import urllib.parse
    import urllib.request

    import numpy as np

    in_db = read_smi(SAMPLE)[3][1]  # scores 1.0 with itself: the last bin, closed at 1
    other = read_smi(SAMPLE)[57][1]
    cases = [  # query, threshold, k
        (in_db, 0.1, 80),
        (other, 0.25, 30),
        ("c1ccccc1O", 0.05, 120),
        ("C", 0.95, 10),  # no hits
        (in_db, 0.3, 10),  # shown again after a search without hits
    ]
    edges = np.linspace(0, 1, 21)
    browser.get(server)
    wait(browser, lambda d: "400 molecules" in d.find_element("id", "database").text)
    for query, threshold, k in cases:
        params = urllib.parse.urlencode({"q": query, "threshold": threshold, "k": k})
        with urllib.request.urlopen(f"{server}api/search?{params}") as r:
            scores = [h["score"] for h in json.load(r)["hits"]]
        # The last answer's cards and bars go, so that the new ones are this search's.
        browser.execute_script("document.getElementById('hits').replaceChildren();"
                               "document.getElementById('histogram-chart').replaceChildren();"
                               "document.getElementById('status').textContent = '';")
        field = browser.find_element("id", "k")
        field.clear()
        field.send_keys(str(k))
        search(browser, query, threshold)
        wait(browser, lambda d: d.find_element("id", "status").text)
        figure = browser.find_element("id", "score-histogram")
        if not scores:
            assert "No molecule reaches" in browser.find_element("id", "status").text
            assert not figure.is_displayed() and shown_histogram(browser) == []
            continue
        wait(browser, lambda d: len(by_css(d, "#hits .hit")) == len(scores))
        assert figure.is_displayed()
        bars = shown_histogram(browser)
        expected, _ = np.histogram(scores, bins=20, range=(0, 1))
        assert [count for _, _, count, _, _ in bars] == expected.tolist()
        assert sum(count for _, _, count, _, _ in bars) == len(scores)
        assert [(low, high) for low, high, *_ in bars] == [(f"{a:.2f}", f"{b:.2f}") for a, b in zip(edges, edges[1:])]
        for low, high, count, title, label in bars:
            # The title, which a pointer shows, is what a screen reader says.
            assert title == label
            found = re.fullmatch(r"scores (\S+) to (?:under )?(\S+): (\d+) hits?", title)
            assert found and found.groups() == (low, high, str(count)), title
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
