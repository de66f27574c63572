// The collector's page: a live feed, a search, activity by band and hour,
// and a map by locator (map.js), all from the program's JSON API. Every
// text that came from a datagram is put in the page as text (never as
// markup), with controls and bidirectional marks shown as visible codes.
"use strict";

const BANDS = ["2200m", "630m", "160m", "80m", "60m", "40m", "30m", "20m", "17m", "15m", "12m", "10m", "6m", "4m",
  "2m", "1.25m", "70cm", "33cm", "23cm", "13cm", "9cm", "6cm", "3cm"];
// A colour a band, the same in every view and theme: chosen from the
// colour-blind-safe sets of Okabe and Ito and of Tol so that each band
// stands apart from the three on either side of it in normal sight and
// under protanopia, deuteranopia and tritanopia (tests/browser.py checks).
const BAND_COLOURS = {
  "2200m": "#EECC66", "630m": "#997700", "160m": "#117733", "80m": "#56B4E9", "60m": "#DDCC77", "40m": "#CC6677",
  "30m": "#AA4499", "20m": "#999933", "17m": "#EE99AA", "15m": "#EE3377", "12m": "#0077BB", "10m": "#88CCEE",
  "6m": "#EE7733", "4m": "#F0E442", "2m": "#0072B2", "1.25m": "#009E73", "70cm": "#CC79A7", "33cm": "#E69F00",
  "23cm": "#D55E00", "13cm": "#33BBEE", "9cm": "#4477AA", "6cm": "#AA4466", "3cm": "#CC3311",
};
// Bands beyond the table (13MHz, a sender's own text) and the summed rest.
const OTHER_COLOURS = ["#6E7781", "#8C959F", "#57606A"];
const SVG = "http://www.w3.org/2000/svg";
const FEED_ROWS = 200;
const FEED_SECONDS = 2;

// ---- building the page from data, as text only ----

// Controls, the line and paragraph separators and bidirectional marks, as
// the collector's own outputs escape them: visible, never acted on.
const UNSAFE = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g;
function shown(text) {
  return String(text ?? "").replace(UNSAFE, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) node.append(typeof child === "string" ? document.createTextNode(child) : child);
  return node;
}

function svg(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function tooltip(node, text) {
  node.append(svg("title", {}, text));
  return node;
}

// ---- the API ----

let healthy = null;

function setStatus(good, text) {
  healthy = good;
  document.getElementById("health").className = "dot " + (good ? "good" : "bad");
  document.getElementById("status-text").textContent = text;
}

async function api(path, parameters) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(parameters || {})) {
    if (value !== undefined && value !== null && value !== "") query.set(name, value);
  }
  const response = await fetch(path + (query.toString() ? "?" + query : ""), { cache: "no-store" });
  let body = null;
  try {
    body = await response.json();
  } catch (failure) {
    body = null;
  }
  if (!response.ok) throw new Error(body && body.error ? body.error : "the server answered " + response.status);
  return body;
}

// ---- reports as rows ----

function timeText(iso) {
  return iso.replace("T", " ").replace("Z", "");
}

// Every frequency in kilohertz to the tenth, so that they read alike and line up.
function frequencyText(hertz) {
  const number = Number(hertz);
  return /^[0-9]+$/.test(String(hertz)) && number > 0 ? (number / 1000).toFixed(1) + " kHz" : shown(hertz);
}

// A station's own pairs beyond its callsign and locator (qth, software...).
function stationText(station) {
  return Object.entries(station).filter(([key]) => key !== "callsign" && key !== "locator")
    .map(([key, value]) => shown(key) + " " + shown(value)).join(" · ");
}

function detailsText(report) {
  const parts = [];
  for (const [key, value] of Object.entries(report.info)) {
    if (key === "locator" || key === "mode") continue;
    parts.push(key === "frequency" ? frequencyText(value) : shown(key) + " " + shown(value));
  }
  return parts.join(" · ");
}

const COLUMNS = ["Received (UTC)", "Station", "Heard", "Band", "Mode", "Locator", "Details"];

function reportRow(report) {
  const station = el("td", { class: "call station" }, shown(report.station.callsign || "-"));
  const own = [shown(report.station.locator || ""), stationText(report.station)].filter(Boolean).join(" · ");
  if (own) station.append(el("span", { class: "own" }, own));
  const cells = [
    el("td", { title: timeText(report.received) + " from " + shown(report.sender), class: "time" },
      timeText(report.received)),
    station,
    el("td", { class: "call heard" }, shown(report.callsign)),
    el("td", { class: "band" }, shown(report.band)),
    el("td", { class: "mode" }, shown(report.mode)),
    el("td", { class: "locator" }, shown(report.info.locator || "")),
    el("td", { class: "details" }, detailsText(report)),
  ];
  cells.forEach((cell, i) => cell.setAttribute("data-label", COLUMNS[i]));
  if (report.flags & 0x80) cells[2].append(el("span", { class: "tag" }, "test"));
  if (report.flags & 0x40) cells[2].append(el("span", { class: "tag" }, "tentative"));
  const row = el("tr", { "data-id": String(report.id) });
  row.append(...cells);
  return row;
}

// ---- live feed ----

const feed = { lastId: 0, rows: 0, timer: null, busy: false };

async function pollFeed() {
  if (feed.busy) return;
  feed.busy = true;
  try {
    // A report just stored was received within the hour: the store reads only that far back.
    const first = feed.lastId === 0;
    const answer = await api("/api/reports", first ? { since: "30d", limit: 100 } : { since: "1h", after: feed.lastId, limit: 1000 });
    const body = document.querySelector("#live-table tbody");
    const fresh = answer.reports;
    for (let i = fresh.length - 1; i >= 0; --i) {
      const row = reportRow(fresh[i]);
      if (!first) row.classList.add("fresh");
      body.prepend(row);
      feed.lastId = Math.max(feed.lastId, fresh[i].id);
    }
    while (body.rows.length > FEED_ROWS) body.lastElementChild.remove();
    document.getElementById("live-note").textContent = body.rows.length
      ? "The newest reports first, as they are stored; updated every " + FEED_SECONDS + " seconds."
      : "No report in the last 30 days yet; new ones appear here as they are stored.";
    setStatus(true, "store answering");
    if (first) markReady("live");
  } catch (failure) {
    setStatus(false, failure.message);
  } finally {
    feed.busy = false;
  }
}

function startFeed() {
  if (feed.timer === null) {
    pollFeed();
    feed.timer = setInterval(() => { if (!document.hidden) pollFeed(); }, FEED_SECONDS * 1000);
  }
}

// ---- search ----

const search = { reports: [], key: "received", order: "descending", done: false };

function searchParameters() {
  const form = document.getElementById("search-form");
  const data = new FormData(form);
  const parameters = {
    callsign: data.get("callsign").trim(),
    station: data.get("station").trim(),
    band: data.get("band").trim(),
    mode: data.get("mode").trim().toUpperCase(),
    limit: data.get("limit"),
  };
  if (data.get("span") === "custom") {
    if (data.get("since")) parameters.since = data.get("since") + ":00Z";
    if (data.get("until")) parameters.until = data.get("until") + ":00Z";
  } else {
    parameters.since = data.get("span");
  }
  return parameters;
}

// The search as the page's own address, so that a link to it finds it again.
function searchAddress(parameters) {
  const query = new URLSearchParams();
  const form = new FormData(document.getElementById("search-form"));
  for (const name of ["callsign", "station", "band", "mode", "span", "since", "until", "limit"]) {
    const value = name === "span" || name === "since" || name === "until" ? form.get(name) : parameters[name];
    if (value) query.set(name, value);
  }
  if (search.key !== "received" || search.order !== "descending") {
    query.set("sort", search.key);
    query.set("order", search.order);
  }
  return location.pathname + "?" + query + (currentView() === "map" ? "#map" : "#search");
}

function fillSearchForm() {
  const query = new URLSearchParams(location.search);
  const form = document.getElementById("search-form");
  for (const name of ["callsign", "station", "band", "mode", "span", "since", "until", "limit"]) {
    if (query.has(name)) form.elements[name].value = query.get(name);
  }
  if (query.has("sort")) search.key = query.get("sort");
  if (query.get("order") === "ascending") search.order = "ascending";
  form.classList.toggle("custom-span", form.elements.span.value === "custom");
  return query.has("callsign") || query.has("station") || query.has("band") || query.has("mode") || query.has("span");
}

const SORT_KEYS = {
  received: (r) => r.received + String(r.id).padStart(16, "0"),
  station: (r) => (r.station.callsign || "").toUpperCase(),
  callsign: (r) => r.callsign.toUpperCase(),
  band: (r) => String(BANDS.indexOf(r.band) + 1).padStart(3, "0") + r.band,
  mode: (r) => r.mode,
  locator: (r) => (r.info.locator || "").toUpperCase(),
};

function showSearch() {
  const key = SORT_KEYS[search.key] ? search.key : "received";
  const sign = search.order === "ascending" ? 1 : -1;
  const value = SORT_KEYS[key];
  const sorted = search.reports.slice().sort((a, b) => {
    const x = value(a), y = value(b);
    return x < y ? -sign : x > y ? sign : 0;
  });
  const body = document.querySelector("#search-table tbody");
  body.replaceChildren(...sorted.map(reportRow));
  for (const th of document.querySelectorAll("#search-table th[data-key]")) {
    if (th.dataset.key === key) th.setAttribute("aria-sort", search.order);
    else th.removeAttribute("aria-sort");
  }
}

async function runSearch() {
  const parameters = searchParameters();
  const address = searchAddress(parameters);
  history.replaceState(null, "", address);
  document.getElementById("search-link").href = address;
  const note = document.getElementById("search-note");
  note.textContent = "Searching…";
  try {
    const answer = await api("/api/reports", parameters);
    search.reports = answer.reports;
    search.done = true;
    showSearch();
    const count = answer.reports.length;
    const beyond = /[^\u0000-\u007f]/.test(parameters.callsign + parameters.station);
    note.textContent = count === 0 ? "No report found." + (beyond ? " Callsigns are matched in any case for A to Z" +
        " only: give other letters as they were sent." : "")
      : count + (count === 1 ? " report" : " reports") +
        (answer.more ? ", the newest of more: narrow the search or raise the limit." : ".");
    setStatus(true, "store answering");
    markReady("search");
    if (currentView() === "map") await drawMap();
  } catch (failure) {
    note.textContent = "The search failed: " + failure.message;
    setStatus(false, failure.message);
  }
}

function setUpSearch() {
  const form = document.getElementById("search-form");
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    runSearch();
  });
  form.elements.span.addEventListener("change", () => {
    form.classList.toggle("custom-span", form.elements.span.value === "custom");
  });
  for (const th of document.querySelectorAll("#search-table th[data-key]")) {
    th.querySelector("button").addEventListener("click", () => {
      const key = th.dataset.key;
      search.order = search.key === key && search.order === "ascending" ? "descending" : "ascending";
      search.key = key;
      showSearch();
      const address = searchAddress(searchParameters());
      history.replaceState(null, "", address);
      document.getElementById("search-link").href = address;
    });
  }
  document.getElementById("bands").replaceChildren(...BANDS.map((band) => el("option", { value: band })));
  // What the collector knows: the bands of its table and of the reports
  // kept, and the modes kept. A band or mode beyond them is refused, and
  // the search says which it knows.
  api("/api/filters").then((known) => {
    const bands = [...new Set([...known.bands, ...known.storedBands])];
    document.getElementById("bands").replaceChildren(...bands.map((band) => el("option", { value: band })));
    document.getElementById("modes").replaceChildren(...known.modes.map((mode) => el("option", { value: mode })));
  }).catch(() => {});
}

// ---- activity ----

function bandColor(band, index) {
  return BAND_COLOURS[band] || OTHER_COLOURS[index % OTHER_COLOURS.length];
}

function bandName(band) {
  return band === null ? "other bands" : band === "" ? "no band" : shown(band);
}

// Ticks at whole multiples of 1, 2 or 5 times a power of ten, about four of
// them, the top one at or above the highest bar.
function niceTicks(highest) {
  if (highest <= 0) return [0];
  const rough = highest / 4, power = 10 ** Math.floor(Math.log10(rough));
  const step = Math.max(1, [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough));
  const ticks = [];
  for (let value = 0; value < highest + step; value += step) ticks.push(Math.round(value));
  return ticks;
}

function drawChart(answer) {
  const chart = document.getElementById("chart");
  // Drawn at the size it is shown: its text is the page's size on any screen.
  const width = Math.max(280, Math.round(document.getElementById("chart-frame").clientWidth || 900));
  const narrow = width < 600;
  const height = narrow ? 260 : 320, left = 52, right = 10, top = 12, bottom = 34;
  chart.setAttribute("viewBox", `0 0 ${width} ${height}`);
  chart.setAttribute("width", width);
  chart.setAttribute("height", height);
  const start = Date.parse(answer.since) / 1000, end = Date.parse(answer.until) / 1000;
  const firstHour = Math.floor(start / 3600) * 3600;
  const hours = Math.max(1, Math.ceil((end - firstHour) / 3600));
  const totals = new Map(), perHour = new Map();
  for (const row of answer.hours) {
    const hour = Date.parse(row.hour) / 1000;
    totals.set(row.band, (totals.get(row.band) || 0) + row.reports);
    if (!perHour.has(hour)) perHour.set(hour, []);
    perHour.get(hour).push(row);
  }
  // The busiest first, at the foot of each bar; the summed rest on top.
  const bands = [...totals.keys()].sort((a, b) => (a === null) - (b === null) || totals.get(b) - totals.get(a) ||
    (a < b ? -1 : 1));
  let highest = 0;
  for (const rows of perHour.values()) highest = Math.max(highest, rows.reduce((sum, row) => sum + row.reports, 0));
  const nodes = [];
  const plotWidth = width - left - right, plotHeight = height - top - bottom;
  const ticks = niceTicks(highest), ceiling = ticks[ticks.length - 1];
  const scale = ceiling > 0 ? plotHeight / ceiling : 0;
  if (highest > 0) {
    for (const value of ticks) {
      const y = top + plotHeight - value * scale;
      nodes.push(svg("line", { x1: left, x2: width - right, y1: y, y2: y, class: value ? "grid" : "axis" }));
      nodes.push(svg("text", { x: left - 6, y: y + 4, "text-anchor": "end", class: "tick" }, value.toLocaleString("en-US")));
    }
  }
  const step = plotWidth / hours;
  const labelEvery = Math.max(1, Math.ceil(hours / Math.max(3, Math.floor(plotWidth / (hours > 48 ? 90 : 56)))));
  for (let i = 0; i < hours; ++i) {
    const hour = firstHour + i * 3600;
    const x = left + i * step;
    if (i % labelEvery === 0) {
      const date = new Date(hour * 1000).toISOString();
      const label = hours > 48 ? date.slice(5, 10) + " " + date.slice(11, 13) + "h" : date.slice(11, 16);
      nodes.push(svg("text", { x: x + step / 2, y: height - bottom + 16, "text-anchor": "middle", class: "tick" }, label));
    }
    let y = top + plotHeight;
    const rows = (perHour.get(hour) || []).slice().sort((a, b) => bands.indexOf(a.band) - bands.indexOf(b.band));
    for (const row of rows) {
      const h = row.reports * scale;
      y -= h;
      const bar = svg("rect", { x: x + step * 0.1, y, width: Math.max(step * 0.8, 0.5), height: h,
        fill: bandColor(row.band, bands.indexOf(row.band)), class: "bar", "data-band": row.band ?? "" });
      nodes.push(tooltip(bar, bandName(row.band) + ", " + new Date(hour * 1000).toISOString().slice(0, 13) +
        "h UTC: " + row.reports.toLocaleString("en-US") + (row.reports === 1 ? " report" : " reports")));
    }
  }
  if (highest === 0) {
    nodes.push(svg("text", { x: width / 2, y: height / 2, "text-anchor": "middle", class: "empty" }, "No report in this span."));
  }
  chart.replaceChildren(...nodes);
  const legend = document.getElementById("legend");
  legend.replaceChildren(...bands.map((band, index) => {
    const swatch = document.createElementNS(SVG, "svg");
    swatch.setAttribute("viewBox", "0 0 10 10");
    swatch.append(svg("rect", { width: 10, height: 10, rx: 2, fill: bandColor(band, index) }));
    const more = band === null && answer.otherBands ? ", " + answer.otherBands + " of them" : "";
    return el("li", {}, swatch, bandName(band) + " (" + totals.get(band).toLocaleString("en-US") + more + ")");
  }));
}

function summaryRows(rows, key) {
  return rows.map((row) => el("tr", {}, el("td", { class: "call" }, shown(row[key] || "-")),
    el("td", { class: "number" }, String(row.lastHour)), el("td", { class: "number" }, String(row.lastDay))));
}

// The lists show the busiest; the count of the rest closes them.
function moreRow(rest, what) {
  return rest > 0 ? [el("tr", { class: "more" }, el("td", { colspan: "3" }, "and " + rest.toLocaleString("en-US") +
    " more " + what + " with fewer reports"))] : [];
}

async function showActivity() {
  try {
    const span = document.getElementById("activity-span").value;
    const [activity, summary] = await Promise.all([api("/api/activity", { since: span }), api("/api/summary")]);
    drawChart(activity);
    document.querySelector("#stations tbody").replaceChildren(...summaryRows(summary.stations, "station"),
      ...moreRow(summary.stationsCount - summary.stations.length, "stations"));
    document.querySelector("#bands-table tbody").replaceChildren(...summaryRows(summary.bands, "band"),
      ...moreRow(summary.bandsCount - summary.bands.length, "bands"));
    setStatus(true, "store answering");
    markReady("activity");
  } catch (failure) {
    setStatus(false, failure.message);
  }
}

// ---- map ----

async function drawMap() {
  const drawn = await window.VextalMap.draw(search.reports, { shown });
  const note = (search.done ? "The reports of the search: " : "The last 24 hours: ") + drawn.stations +
    (drawn.stations === 1 ? " station" : " stations") + " placed by locator, " + drawn.links +
    (drawn.links === 1 ? " line" : " lines") + " from a local station to one it heard." +
    (drawn.world === "absent" ? " The world's outline is not built into this collector (its build had no world-atlas" +
      " package: npm ci in collector/web), so the locator grid is drawn alone." : "") +
    (drawn.world === "failed" ? " The world's outline could not be loaded (" + drawn.error + "): the grid is drawn alone." : "");
  document.getElementById("map-note").textContent = note;
  markReady("map");
}

async function showMap() {
  if (!search.done && searchGiven) {
    await runSearch();
    return;
  }
  if (!search.done) {
    try {
      const answer = await api("/api/reports", { since: "1d", limit: 1000 });
      search.reports = answer.reports;
      setStatus(true, "store answering");
    } catch (failure) {
      setStatus(false, failure.message);
    }
  }
  await drawMap();
}

// ---- views ----

const VIEWS = ["live", "search", "activity", "map"];

function currentView() {
  const name = location.hash.slice(1);
  return VIEWS.includes(name) ? name : "live";
}

// What the tests and the first-view benchmark wait for: a view drawn from its data.
function markReady(view) {
  if (!window.Vextal.ready[view]) window.Vextal.ready[view] = performance.now();
  document.body.dataset["ready" + view[0].toUpperCase() + view.slice(1)] = "yes";
}

function showView() {
  const view = currentView();
  for (const name of VIEWS) {
    document.getElementById("view-" + name).hidden = name !== view;
    const tab = document.getElementById("tab-" + name);
    if (name === view) tab.setAttribute("aria-current", "page");
    else tab.removeAttribute("aria-current");
  }
  if (view === "live") startFeed();
  if (view === "search" && !search.done) runSearch();
  if (view === "activity") showActivity();
  if (view === "map") showMap();
}

window.Vextal = { ready: {}, locatorToLatLon: window.VextalMap.locatorToLatLon, shown, frequencyText, niceTicks,
  BAND_COLOURS, map: window.VextalMap };

setUpSearch();
document.getElementById("activity-span").addEventListener("change", showActivity);
// The chart is drawn at the width it has.
let chartWidth = 0;
window.addEventListener("resize", () => {
  const width = document.getElementById("chart-frame").clientWidth;
  if (currentView() === "activity" && Math.abs(width - chartWidth) > 20) {
    chartWidth = width;
    showActivity();
  }
});
window.addEventListener("hashchange", showView);
const searchGiven = fillSearchForm();
if (searchGiven && !location.hash) history.replaceState(null, "", location.pathname + location.search + "#search");
showView();
startFeed();
