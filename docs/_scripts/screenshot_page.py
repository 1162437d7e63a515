"""Takes the search page's picture for the documentation (docs/korvane-serve.png):
a real ``korvane serve`` of DATABASE, a real search in headless Chromium.
Run by hand when the page changes:

    .venv/bin/python docs/_scripts/screenshot_page.py DATABASE [QUERY] [THRESHOLD]
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

OUT = Path(__file__).resolve().parents[1] / "korvane-serve.png"


def main(database: str, query: str = "CC(=O)Nc1ccc(cc1)S(=O)(=O)N", threshold: str = "0.45") -> None:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    log = Path(tempfile.mkdtemp()) / "serve.log"
    with open(log, "w") as err:
        server = subprocess.Popen([sys.executable, "-m", "korvane", "serve", database, "--port", "0",
                                   "--processes", "1"], stderr=err, stdout=subprocess.DEVNULL)
    try:
        url = None
        for _ in range(1200):
            found = re.search(r"at (http://127\.0\.0\.1:\d+/) ", log.read_text())
            if found:
                url = found.group(1)
                break
            assert server.poll() is None, log.read_text()
            time.sleep(0.1)
        assert url, log.read_text()
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,1100",
                    "--disable-gpu", "--hide-scrollbars"):
            options.add_argument(arg)
        driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
        try:
            for _ in range(600):                      # the server loads the database first
                try:
                    driver.get(url)
                    break
                except Exception:
                    time.sleep(0.2)
            WebDriverWait(driver, 120).until(lambda d: "molecules" in d.find_element("id", "database").text)
            box = driver.find_element("id", "smiles")
            box.send_keys(query)
            field = driver.find_element("id", "threshold")
            field.clear()
            field.send_keys(threshold)
            driver.find_element("id", "search-button").click()
            WebDriverWait(driver, 120).until(lambda d: d.execute_script(
                "const imgs = [...document.querySelectorAll('#hits img.drawing')];"
                "return imgs.length > 0 && imgs.slice(0, 8).every(i => i.complete && i.naturalWidth > 0)"))
            time.sleep(0.5)
            driver.save_screenshot(str(OUT))
        finally:
            driver.quit()
    finally:
        server.terminate()
        server.wait(timeout=60)
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main(*sys.argv[1:])
