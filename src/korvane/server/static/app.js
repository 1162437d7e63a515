// The search page: reads the server's limits and metrics from /api/info,
// searches with /api/search, shows the hits as drawings from
// /api/depict.svg. Talks to nothing but the server that sent it.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const state = { info: null, query: "", hits: [] };

  async function api(path) {
    let response;
    try {
      response = await fetch(path, { headers: { Accept: "application/json" } });
    } catch (err) {
      throw new Error("The server cannot be reached. Is korvane serve still running?");
    }
    let body = null;
    try {
      body = await response.json();
    } catch (err) {
      body = null;
    }
    if (!response.ok) {
      const detail = body && typeof body.detail === "string" ? body.detail : `error ${response.status}`;
      throw new Error(detail);
    }
    return body;
  }

  function showMessage(text) {
    const box = $("message");
    box.textContent = text;
    box.hidden = false;
  }

  function clearMessage() {
    $("message").hidden = true;
    $("message").textContent = "";
  }

  function describe(info) {
    const fp = info.fingerprint;
    const kind = fp ? Object.entries(fp).map(([k, v]) => (k === "type" ? v : `${k} ${v}`)).join(", ") : "fingerprint texts";
    return `${info.name}: ${info.molecules.toLocaleString("en")} molecules (${kind})`;
  }

  function fillMetrics(metrics) {
    const select = $("metric");
    select.replaceChildren(...metrics.map((m) => {
      const option = document.createElement("option");
      option.value = m.name;
      option.textContent = m.label;
      option.title = m.description;
      return option;
    }));
    select.disabled = metrics.length < 2;
    select.title = metrics.length < 2 ? "the only metric this server offers" : "";
  }

  async function loadInfo() {
    try {
      const info = await api("/api/info");
      state.info = info;
      $("database").textContent = describe(info);
      fillMetrics(info.metrics);
      $("k").max = info.limits.max_k;
      $("k").value = info.limits.default_k;
      if (info.example) $("smiles").placeholder = info.example;
      else $("use-example").parentElement.hidden = true;
    } catch (err) {
      $("database").textContent = "";
      showMessage(`Cannot read the server's description: ${err.message}`);
      return;
    }
    const params = new URLSearchParams(window.location.search);
    if (params.get("q")) {
      $("smiles").value = params.get("q");
      if (params.get("threshold")) setThreshold(params.get("threshold"));
      if (params.get("k")) $("k").value = params.get("k");
      if (params.get("metric")) $("metric").value = params.get("metric");
      search();
    }
  }

  function setThreshold(value) {
    $("threshold").value = value;
    $("threshold-range").value = value;
  }

  function searchParams() {
    return new URLSearchParams({
      q: $("smiles").value.trim(),
      threshold: $("threshold").value,
      k: $("k").value,
      metric: $("metric").value,
    });
  }

  async function search(event) {
    if (event) event.preventDefault();
    clearMessage();
    const query = $("smiles").value.trim();
    if (!query) {
      showMessage("Type or paste a SMILES first.");
      return;
    }
    const params = searchParams();
    const button = $("search-button");
    button.disabled = true;
    button.textContent = "Searching…";
    const started = performance.now();
    try {
      const answer = await api(`/api/search?${params}`);
      window.history.replaceState(null, "", `?${params}`);
      render(answer, performance.now() - started);
    } catch (err) {
      $("results").hidden = true;
      showMessage(err.message);
    } finally {
      button.disabled = false;
      button.textContent = "Search";
    }
  }

  function drawingUrl(params) {
    return `/api/depict.svg?${new URLSearchParams(params)}`;
  }

  function render(answer, roundTrip) {
    state.query = answer.query;
    state.hits = answer.hits;
    const n = answer.hits.length;
    const metric = $("metric").selectedOptions[0]?.textContent || answer.metric;
    const found = n === 0
      ? `No molecule reaches ${answer.threshold}: try a lower similarity.`
      : `${n} hit${n === 1 ? "" : "s"} with ${metric} similarity ≥ ${answer.threshold}` +
        (answer.truncated ? ` (the ${answer.k} best; more reach it: raise the similarity or ask for more hits).` : ".");
    $("status").textContent = `${found} Searched in ${answer.ms.toFixed(1)} ms` +
      ` (${roundTrip.toFixed(0)} ms with the round trip).`;
    $("download").hidden = n === 0;
    $("query-drawing").src = drawingUrl({ smiles: answer.query, width: 180, height: 132 });
    $("hits").replaceChildren(...answer.hits.map((hit) => card(hit, answer.query)));
    drawHistogram(answer.hits.map((hit) => hit.score));
    $("results").hidden = false;
  }

  // The hits' scores in 20 bins of 0.05 over [0, 1], as korvane search --plot
  // counts them (korvane/plots.py): bin i holds the scores s with
  // EDGES[i] <= s < EDGES[i + 1], the last bin 1.0 too. The edges are
  // numpy.linspace(0, 1, 21)'s doubles, i * 0.05, so that a score on an edge
  // lands in the same bin on the page, in the plot and in numpy.histogram.
  const BINS = 20;
  const EDGES = Array.from({ length: BINS + 1 }, (_, i) => (i === BINS ? 1 : i * 0.05));

  function scoreHistogram(scores) {
    const counts = new Array(BINS).fill(0);
    for (const s of scores) {
      let i = BINS - 1;
      while (i > 0 && s < EDGES[i]) i -= 1;
      counts[i] += 1;
    }
    return counts;
  }

  const SVG = "http://www.w3.org/2000/svg";

  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function drawHistogram(scores) {
    const figure = $("score-histogram");
    figure.hidden = scores.length === 0;
    if (figure.hidden) {
      $("histogram-chart").replaceChildren();
      return;
    }
    const counts = scoreHistogram(scores);
    const most = Math.max(...counts);
    // The chart's frame in viewBox units: room on the left for the tallest
    // count, below for the score ticks.
    const left = 22, right = 218, top = 6, bottom = 94;
    const x = (score) => left + score * (right - left);
    const y = (count) => bottom - (count / most) * (bottom - top);
    const nodes = [];
    counts.forEach((count, i) => {
      const low = EDGES[i].toFixed(2), high = EDGES[i + 1].toFixed(2);
      const label = `scores ${low} to ${i === BINS - 1 ? "" : "under "}${high}: ${count} hit${count === 1 ? "" : "s"}`;
      const bin = svg("g", { class: "bin", role: "img", "aria-label": label, "data-low": low, "data-high": high,
        "data-count": count });
      const width = x(EDGES[i + 1]) - x(EDGES[i]);
      // The whole column answers to the pointer, so that an empty or short
      // bin still shows its title.
      bin.append(svg("title", {}, label),
        svg("rect", { class: "slot", x: x(EDGES[i]), y: top, width, height: bottom - top }),
        svg("rect", { class: "bar", x: x(EDGES[i]) + 0.5, y: y(count), width: width - 1, height: bottom - y(count) }));
      nodes.push(bin);
    });
    nodes.push(svg("line", { class: "axis", x1: left, y1: bottom + 0.5, x2: right, y2: bottom + 0.5 }));
    for (const tick of [0, 0.5, 1]) {
      nodes.push(svg("text", { class: "tick", x: x(tick), y: bottom + 11, "text-anchor": "middle",
        "aria-hidden": "true" }, String(tick)));
    }
    // The tallest bar's count, level with its top: the one number needed to
    // read the others.
    nodes.push(svg("text", { class: "tick", x: left - 3, y: top + 7, "text-anchor": "end", "aria-hidden": "true" },
      String(most)));
    $("histogram-chart").replaceChildren(...nodes);
  }

  function card(hit, query) {
    const item = $("hit-template").content.firstElementChild.cloneNode(true);
    const img = item.querySelector(".drawing");
    const noDrawing = (text) => {
      const note = document.createElement("div");
      note.className = "no-drawing";
      note.textContent = text;
      img.replaceWith(note);
    };
    if (hit.smiles) {
      const params = { id: hit.id, width: 240, height: 176 };
      if ($("highlight").checked) params.highlight = query;
      img.src = drawingUrl(params);
      img.alt = `structure of ${hit.id}`;
      img.addEventListener("error", () => noDrawing("no drawing"));
    } else {
      // A database built from fingerprints (an FPS file) holds no structures.
      noDrawing("no structure stored");
    }
    item.querySelector(".rank").textContent = `#${hit.rank}`;
    item.querySelector(".score").textContent = hit.score.toFixed(3);
    item.querySelector(".id").textContent = hit.id;
    item.querySelector(".smiles").textContent =
      hit.smiles || "no SMILES stored: this database was built from fingerprints";
    const kept = keptNames();
    if (kept.length && hit.properties) {
      const list = item.querySelector(".properties");
      for (const name of kept) {
        if (!(name in hit.properties)) continue;
        const term = document.createElement("dt");
        term.textContent = name;
        const value = document.createElement("dd");
        value.textContent = hit.properties[name];
        list.append(term, value);
      }
      list.hidden = list.childElementCount === 0;
    }
    const copy = item.querySelector(".copy");
    copy.disabled = !hit.smiles;
    copy.addEventListener("click", () => copyText(hit.smiles, copy));
    item.querySelector(".again").disabled = !hit.smiles;
    item.querySelector(".again").addEventListener("click", () => {
      $("smiles").value = hit.smiles || hit.id;
      window.scrollTo({ top: 0, behavior: "smooth" });
      search();
    });
    return item;
  }

  async function copyText(text, button) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (err) {
      // Without the clipboard API (a page served over plain HTTP to another
      // machine), select the text in a hidden field and copy that.
      const field = document.createElement("textarea");
      field.value = text;
      document.body.append(field);
      field.select();
      document.execCommand("copy");
      field.remove();
    }
    const label = button.textContent;
    button.textContent = "Copied";
    setTimeout(() => { button.textContent = label; }, 1200);
  }

  function csvField(value) {
    let text = String(value ?? "");
    // A spreadsheet would run a field that starts like a formula.
    if (/^[=+\-@]/.test(text)) text = `'${text}`;
    return `"${text.replace(/"/g, '""')}"`;
  }

  // The properties the database keeps, in order (none for an older server).
  function keptNames() {
    return (state.info && state.info.properties) || [];
  }

  function downloadCsv() {
    const kept = keptNames();
    const rows = [["query", "rank", "id", "score", "smiles", ...kept]].concat(
      state.hits.map((h) => [state.query, h.rank, h.id, h.score, h.smiles,
        ...kept.map((name) => (h.properties || {})[name])]));
    const text = rows.map((row) => row.map(csvField).join(",")).join("\r\n") + "\r\n";
    const url = URL.createObjectURL(new Blob([text], { type: "text/csv" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = "korvane-hits.csv";
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("search-form").addEventListener("submit", search);
    $("threshold").addEventListener("input", () => { $("threshold-range").value = $("threshold").value; });
    $("threshold-range").addEventListener("input", () => { $("threshold").value = $("threshold-range").value; });
    $("use-example").addEventListener("click", () => {
      $("smiles").value = (state.info && state.info.example) || $("smiles").placeholder;
      search();
    });
    $("download").addEventListener("click", downloadCsv);
    loadInfo();
  });
})();
