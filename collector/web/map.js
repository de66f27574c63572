// The map of the page: the world's coastlines and borders (Natural Earth's,
// built into the program when its build had them), the Maidenhead locator
// grid over them, the stations placed by their locators, and a great-circle
// line from each local station to each station it heard. The whole world
// shows, the polar rows too (the Natural Earth projection; Web Mercator
// under map tiles, as tiles are drawn); it zooms and pans with the wheel,
// a drag, a pinch or its buttons; names that would collide are left out
// and shown, with what was heard, on hover or tap. Texts from datagrams go
// in as text only, through the shown() the page gives.
"use strict";

window.VextalMap = (() => {
  const SVG = "http://www.w3.org/2000/svg";
  const WIDTH = 1000;
  const MAX_ZOOM = 64;
  const LABEL_PX = 12;  // names are this size on the screen at any zoom

  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- the world, from the program's own files ----

  const world = { state: "none", land: null, borders: null, promise: null };

  function script(src) {
    return new Promise((resolve, reject) => {
      const node = document.createElement("script");
      node.src = src;
      node.onload = resolve;
      node.onerror = () => reject(new Error("cannot load " + src));
      document.head.append(node);
    });
  }

  // Resolves once the outline is there, or known to be absent.
  function loadWorld() {
    if (world.promise) return world.promise;
    if (document.body.dataset.world !== "yes") {
      world.state = "absent";
      return (world.promise = Promise.resolve());
    }
    world.state = "loading";
    world.promise = script("lib/d3-array.min.js")
      .then(() => script("lib/d3-geo.min.js"))
      .then(() => script("lib/topojson-client.min.js"))
      .then(() => fetch("world/countries-110m.json", { cache: "force-cache" }))
      .then((response) => {
        if (!response.ok) throw new Error("the world's outline answered " + response.status);
        return response.json();
      })
      .then((topology) => {
        world.land = window.topojson.feature(topology, topology.objects.land);
        world.borders = window.topojson.mesh(topology, topology.objects.countries, (a, b) => a !== b);
        world.state = "ready";
      })
      .catch((failure) => {
        world.state = "failed";
        world.error = failure.message;
      });
    return world.promise;
  }

  // ---- projections ----

  // Web Mercator in the 256-unit square of a tile at zoom 0, as tiles are
  // drawn, scaled to WIDTH; without the geography library, equirectangular.
  const LAT_LIMIT = 85.0511;
  function mercator(lon, lat) {
    const phi = Math.max(-LAT_LIMIT, Math.min(LAT_LIMIT, lat)) * Math.PI / 180;
    return [(lon + 180) / 360 * WIDTH, (1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2 * WIDTH];
  }

  function makeProjection(tiles) {
    const d3 = window.d3 && window.d3.geoPath ? window.d3 : null;
    if (d3) {
      const projection = tiles
        ? d3.geoMercator().scale(WIDTH / (2 * Math.PI)).translate([WIDTH / 2, WIDTH / 2])
            .clipExtent([[0, mercator(0, LAT_LIMIT)[1]], [WIDTH, mercator(0, -LAT_LIMIT)[1]]])
        : d3.geoNaturalEarth1().fitWidth(WIDTH, { type: "Sphere" });
      const path = d3.geoPath(projection);
      const [[, top], [, bottom]] = tiles ? [[0, mercator(0, LAT_LIMIT)[1]], [0, mercator(0, -LAT_LIMIT)[1]]]
        : path.bounds({ type: "Sphere" });
      return {
        kind: tiles ? "mercator" : "natural-earth",
        point: (lon, lat) => projection([lon, lat]),
        path: (geometry) => path(geometry) || "",
        top, height: bottom - top,
        sphere: tiles ? null : path({ type: "Sphere" }),
        grid: (step) => d3.geoGraticule().extent([[-180, -90], [180, 90.001]]).step(step).precision(1)(),
      };
    }
    // The page's own, straight lines and all: no outline came with it.
    const flat = tiles ? mercator : (lon, lat) => [(lon + 180) / 360 * WIDTH, (90 - lat) / 180 * WIDTH / 2];
    const line = (points) => points.map(([lon, lat], i) => (i ? "L" : "M") + flat(lon, lat).map((v) => v.toFixed(2))).join("");
    const top = tiles ? mercator(0, LAT_LIMIT)[1] : 0, bottom = tiles ? mercator(0, -LAT_LIMIT)[1] : WIDTH / 2;
    return {
      kind: tiles ? "mercator" : "equirectangular",
      point: flat,
      path: (geometry) => geometry.type === "LineString" ? line(geometry.coordinates)
        : geometry.type === "MultiLineString" ? geometry.coordinates.map(line).join("") : "",
      top, height: bottom - top,
      sphere: null,
      grid: ([dx, dy]) => {
        const lines = [];
        for (let lon = -180; lon <= 180; lon += dx) lines.push([[lon, -90], [lon, 90]]);
        for (let lat = -90; lat <= 90; lat += dy) lines.push([[-180, lat], [180, lat]]);
        return { type: "MultiLineString", coordinates: lines };
      },
    };
  }

  // ---- stations from reports ----

  // The centre of a Maidenhead locator of 2, 4, 6 or 8 characters; null if it is none.
  function locatorToLatLon(text) {
    const s = String(text ?? "").trim().toUpperCase();
    if (!/^[A-R]{2}(?:[0-9]{2}(?:[A-X]{2}(?:[0-9]{2})?)?)?$/.test(s)) return null;
    let lon = -180 + (s.charCodeAt(0) - 65) * 20, lat = -90 + (s.charCodeAt(1) - 65) * 10;
    let width = 20, height = 10;
    if (s.length >= 4) {
      width = 2; height = 1;
      lon += (s.charCodeAt(2) - 48) * width; lat += (s.charCodeAt(3) - 48) * height;
    }
    if (s.length >= 6) {
      width /= 24; height /= 24;
      lon += (s.charCodeAt(4) - 65) * width; lat += (s.charCodeAt(5) - 65) * height;
    }
    if (s.length >= 8) {
      width /= 10; height /= 10;
      lon += (s.charCodeAt(6) - 48) * width; lat += (s.charCodeAt(7) - 48) * height;
    }
    return { lat: lat + height / 2, lon: lon + width / 2 };
  }

  // Each station once (a local one by its callsign and locator, one heard
  // likewise), with what was heard of it or by it, and the lines between.
  function gather(reports) {
    const stations = new Map(), links = new Map();
    const place = (kind, callsign, locator, pairs) => {
      const at = locatorToLatLon(locator);
      if (!at) return null;
      const key = kind + " " + callsign.toUpperCase() + " " + locator.toUpperCase();
      if (!stations.has(key)) {
        stations.set(key, { key, kind, callsign, locator, ...at, reports: 0, bands: new Set(), modes: new Set(),
          last: "", others: new Set(), pairs });
      }
      return stations.get(key);
    };
    for (const report of reports) {
      const local = place("local", report.station.callsign || "-", report.station.locator || "", report.station);
      const remote = place("remote", report.callsign, report.info.locator || "", null);
      for (const station of [local, remote]) {
        if (!station) continue;
        station.reports += 1;
        if (report.band) station.bands.add(report.band);
        if (report.mode) station.modes.add(report.mode);
        if (report.received > station.last) station.last = report.received;
      }
      if (local && remote) {
        local.others.add(remote.callsign);
        remote.others.add(local.callsign);
        const key = local.key + "|" + remote.key;
        if (!links.has(key)) links.set(key, { from: local, to: remote, reports: 0 });
        links.get(key).reports += 1;
      }
    }
    return { stations: [...stations.values()], links: [...links.values()] };
  }

  // ---- the drawing ----

  const state = { projection: null, stations: [], links: [], k: 1, x: 0, y: 0, tiles: "", shown: String,
    pinned: null, frame: null, layers: null };

  function frame() {
    const box = document.getElementById("map-svg").getBoundingClientRect();
    return { width: Math.max(box.width, 1), height: Math.max(box.height, 1) };
  }

  // The view box has the frame's shape and holds the whole world, which
  // sits in its middle; a frame taller than the world (a phone's) starts
  // zoomed to fill its height (fill).
  function viewBox() {
    const p = state.projection, size = frame();
    const margin = p.height * 0.03;  // the polar rows' names whole
    const width = Math.max(WIDTH + 2 * margin, (p.height + 2 * margin) * size.width / size.height);
    const height = width * size.height / size.width;
    return { x: (WIDTH - width) / 2, y: p.top - (height - p.height) / 2, width, height, scale: size.width / width,
      fill: height / (p.height + 2 * margin) };
  }

  // The world may not leave the view: narrower than the frame it is
  // centred, else it covers the frame; its height always does.
  function clampView() {
    const box = viewBox(), k = state.k, p = state.projection;
    const span = WIDTH * k;
    state.x = span <= box.width ? box.x + (box.width - span) / 2
      : Math.max(box.x + box.width - span, Math.min(box.x, state.x));
    const tall = p.height * k;
    state.y = tall <= box.height ? box.y + (box.height - tall) / 2 - p.top * k
      : Math.max(box.y + box.height - (p.top + p.height) * k, Math.min(box.y - p.top * k, state.y));
  }

  function reset() {
    state.k = Math.max(1, viewBox().fill);
    state.x = 0;
    state.y = 0;
    clampView();
  }

  function zoomAt(factor, cx, cy) {
    const k = Math.max(1, Math.min(MAX_ZOOM, state.k * factor));
    const applied = k / state.k;
    state.x = cx - (cx - state.x) * applied;
    state.y = cy - (cy - state.y) * applied;
    state.k = k;
    clampView();
    render();
  }

  // A point of the screen, in the view box's units.
  function toView(clientX, clientY) {
    const rect = document.getElementById("map-svg").getBoundingClientRect(), box = viewBox();
    return [box.x + (clientX - rect.left) / box.scale, box.y + (clientY - rect.top) / box.scale];
  }

  function drawTiles(group, box) {
    group.replaceChildren();
    if (!state.tiles) return;
    const visible = box.width / state.k;
    const zoom = Math.max(0, Math.min(18, Math.round(Math.log2(WIDTH / visible * 2))));
    const count = 2 ** zoom, size = WIDTH / count;
    const x0 = (box.x - state.x) / state.k, y0 = (box.y - state.y) / state.k;
    for (let tx = Math.max(0, Math.floor(x0 / size)); tx < Math.min(count, Math.ceil((x0 + visible) / size)); ++tx) {
      for (let ty = Math.max(0, Math.floor(y0 / size));
        ty < Math.min(count, Math.ceil((y0 + box.height / state.k) / size)); ++ty) {
        const href = state.tiles.replace("{z}", zoom).replace("{x}", tx).replace("{y}", ty);
        group.append(svg("image", { href, x: tx * size, y: ty * size, width: size, height: size, class: "tile" }));
      }
    }
  }

  function drawBase(layers) {
    const p = state.projection;
    const nodes = [];
    if (p.sphere) nodes.push(svg("path", { d: p.sphere, class: "sphere" }));
    if (world.state === "ready" && !state.tiles) {
      nodes.push(svg("path", { d: p.path(world.land), class: "land" }));
      nodes.push(svg("path", { d: p.path(world.borders), class: "border" }));
    }
    layers.base.replaceChildren(...nodes);
    layers.grid.replaceChildren(svg("path", { d: p.path(p.grid([20, 10])), class: "field" }),
      svg("path", { d: p.path(p.grid([2, 1])), class: "square" }));
    const names = [];
    for (let f = 0; f < 18; ++f) {
      for (let g = 0; g < 18; ++g) {
        const at = p.point(-170 + f * 20, -85 + g * 10);
        if (at) names.push(svg("text", { x: at[0], y: at[1], class: "field-name" }, String.fromCharCode(65 + f, 65 + g)));
      }
    }
    layers.fieldNames.replaceChildren(...names);
  }

  function drawStations(layers) {
    const p = state.projection;
    const lines = state.links.map((link) => {
      const d = p.path({ type: "LineString", coordinates: [[link.from.lon, link.from.lat], [link.to.lon, link.to.lat]] });
      const line = svg("path", { d, class: "link", "data-from": link.from.key, "data-to": link.to.key });
      line.append(svg("title", {}, state.shown(link.from.callsign) + " heard " + state.shown(link.to.callsign)));
      return line;
    });
    layers.links.classList.toggle("many", lines.length > 200);
    layers.links.replaceChildren(...lines);
    const dots = [];
    for (const kind of ["remote", "local"]) {
      for (const s of state.stations.filter((station) => station.kind === kind)) {
        const at = p.point(s.lon, s.lat);
        if (!at) continue;
        s.x = at[0];
        s.y = at[1];
        const dot = svg("circle", { cx: at[0], cy: at[1], r: 1, class: kind, "data-callsign": s.callsign,
          "data-key": s.key, tabindex: 0 });
        dots.push(dot);
      }
    }
    layers.dots.replaceChildren(...dots);
  }

  // Names where they fit: local stations first, then those heard most; each
  // at the first of eight places around its dot that overlaps no name
  // placed and lies inside the frame; the rest are left for hover and tap.
  function placeLabels(layers, box) {
    const scale = box.scale * state.k;  // screen pixels a unit of the world
    const font = LABEL_PX / scale, pad = 2 / scale;
    const left = (box.x - state.x) / state.k, top = (box.y - state.y) / state.k;
    const right = left + box.width / state.k, bottom = top + box.height / state.k;
    const placed = [];
    const cell = 60 / scale, grid = new Map();
    const cells = (r) => {
      const out = [];
      for (let i = Math.floor(r.x0 / cell); i <= Math.floor(r.x1 / cell); ++i) {
        for (let j = Math.floor(r.y0 / cell); j <= Math.floor(r.y1 / cell); ++j) out.push(i + "," + j);
      }
      return out;
    };
    const free = (r) => cells(r).every((c) => !(grid.get(c) || []).some((o) =>
      r.x0 < o.x1 && r.x1 > o.x0 && r.y0 < o.y1 && r.y1 > o.y0));
    const take = (r) => { for (const c of cells(r)) { if (!grid.has(c)) grid.set(c, []); grid.get(c).push(r); } };
    // Names of stations heard: as many as a screen of this zoom reads.
    let remoteNames = Math.min(400, Math.round(40 * state.k * state.k));
    const order = state.stations.filter((s) => s.x !== undefined && s.x >= left && s.x <= right && s.y >= top && s.y <= bottom)
      .sort((a, b) => (a.kind === b.kind ? 0 : a.kind === "local" ? -1 : 1) || b.reports - a.reports ||
        (a.callsign < b.callsign ? -1 : 1));
    const labels = [];
    const dot = 5 / scale;
    for (const s of order) {
      if (s.kind === "remote" && remoteNames <= 0) break;
      const text = state.shown(s.callsign);
      const width = text.length * font * 0.62, height = font;
      const spots = [[dot, -height / 2], [-dot - width, -height / 2], [-width / 2, -dot - height], [-width / 2, dot],
        [dot, -dot - height], [dot, dot], [-dot - width, -dot - height], [-dot - width, dot]];
      for (const [dx, dy] of spots) {
        const r = { x0: s.x + dx - pad, y0: s.y + dy - pad, x1: s.x + dx + width + pad, y1: s.y + dy + height + pad };
        if (r.x0 < left || r.x1 > right || r.y0 < top || r.y1 > bottom || !free(r)) continue;
        take(r);
        placed.push(s.key);
        if (s.kind === "remote") --remoteNames;
        labels.push(svg("text", { x: s.x + dx, y: s.y + dy + height * 0.82, "font-size": font,
          class: "station-name " + s.kind, "data-key": s.key }, text));
        break;
      }
    }
    layers.labels.replaceChildren(...labels);
    return placed.length;
  }

  function render() {
    if (!state.layers) return;
    const box = viewBox(), layers = state.layers;
    const map = document.getElementById("map-svg");
    map.setAttribute("viewBox", [box.x, box.y, box.width, box.height].join(" "));
    layers.world.setAttribute("transform", `translate(${state.x} ${state.y}) scale(${state.k})`);
    const unit = 1 / (box.scale * state.k);  // a screen pixel, in the world's units
    for (const dot of layers.dots.children) dot.setAttribute("r", (dot.classList.contains("local") ? 5 : 3.5) * unit);
    layers.fieldNames.setAttribute("font-size", (box.scale * state.k < 0.6 ? 10 : 13) * unit);
    layers.fieldNames.classList.toggle("hidden", state.k >= 12);
    layers.grid.classList.toggle("fine", state.k >= 6);
    drawTiles(layers.tiles, box);
    state.placedLabels = placeLabels(layers, box);
    map.dataset.zoom = state.k.toFixed(2);
  }

  function setUpLayers() {
    const map = document.getElementById("map-svg");
    const g = (cls) => svg("g", { class: cls });
    const layers = { world: g("world"), tiles: g("tiles"), base: g("base"), grid: g("grid"), fieldNames: g("field-names"),
      links: g("links"), dots: g("dots"), labels: g("labels") };
    layers.world.append(layers.tiles, layers.base, layers.grid, layers.fieldNames, layers.links, layers.dots, layers.labels);
    map.replaceChildren(layers.world);
    return layers;
  }

  // ---- hover and tap ----

  function describe(s) {
    const tip = document.getElementById("map-tip");
    const shown = state.shown;
    const lines = [[shown(s.callsign), "tip-call"],
      [(s.kind === "local" ? "local station at " : "heard at ") + shown(s.locator), ""],
      [s.reports + (s.reports === 1 ? " report" : " reports") + (s.bands.size ? " on " + [...s.bands].map(shown).join(", ") : "") +
        (s.modes.size ? " (" + [...s.modes].map(shown).join(", ") + ")" : ""), ""]];
    if (s.last) lines.push(["last " + s.last.replace("T", " ").replace("Z", " UTC"), ""]);
    const others = [...s.others];
    if (others.length) {
      lines.push([(s.kind === "local" ? "heard " : "heard by ") + others.slice(0, 6).map(shown).join(", ") +
        (others.length > 6 ? " and " + (others.length - 6) + " more" : ""), ""]);
    }
    for (const [key, value] of Object.entries(s.pairs || {})) {
      if (key !== "callsign" && key !== "locator") lines.push([shown(key) + ": " + shown(value), "tip-pair"]);
    }
    tip.replaceChildren(...lines.map(([text, cls]) => {
      const line = document.createElement("div");
      if (cls) line.className = cls;
      line.textContent = text;
      return line;
    }));
    return tip;
  }

  function showTip(s, clientX, clientY) {
    const tip = describe(s);
    tip.hidden = false;
    const frameBox = document.getElementById("map-frame").getBoundingClientRect();
    const x = clientX - frameBox.left, y = clientY - frameBox.top;
    const width = tip.offsetWidth, height = tip.offsetHeight;
    tip.style.left = Math.max(4, Math.min(frameBox.width - width - 4, x + 12)) + "px";
    tip.style.top = Math.max(4, y - height - 12 < 0 ? y + 16 : y - height - 12) + "px";
    for (const line of state.layers.links.children) {
      line.classList.toggle("lit", line.dataset.from === s.key || line.dataset.to === s.key);
    }
    state.layers.links.classList.add("lighting");
  }

  function hideTip() {
    document.getElementById("map-tip").hidden = true;
    state.layers.links.classList.remove("lighting");
    state.pinned = null;
  }

  function stationAt(target) {
    const key = target && target.dataset ? target.dataset.key : undefined;
    return key ? state.stations.find((s) => s.key === key) : null;
  }

  // The station nearest a point of the screen, within reach pixels: a
  // finger is wider than a dot.
  function nearest(clientX, clientY, reach) {
    const [vx, vy] = toView(clientX, clientY);
    const x = (vx - state.x) / state.k, y = (vy - state.y) / state.k;
    const perPixel = 1 / (viewBox().scale * state.k);
    let best = null, distance = reach * perPixel;
    for (const s of state.stations) {
      if (s.x === undefined) continue;
      const d = Math.hypot(s.x - x, s.y - y);
      if (d <= distance) {
        best = s;
        distance = d;
      }
    }
    return best;
  }

  function setUpPointer() {
    const map = document.getElementById("map-svg");
    const pointers = new Map();
    let moved = 0, pinch = 0;
    map.addEventListener("wheel", (event) => {
      event.preventDefault();
      const [x, y] = toView(event.clientX, event.clientY);
      zoomAt(Math.exp(-event.deltaY * (event.deltaMode ? 0.05 : 0.002)), x, y);
    }, { passive: false });
    map.addEventListener("pointerdown", (event) => {
      pointers.set(event.pointerId, [event.clientX, event.clientY]);
      map.setPointerCapture(event.pointerId);
      moved = 0;
      if (pointers.size === 2) {
        const [a, b] = [...pointers.values()];
        pinch = Math.hypot(a[0] - b[0], a[1] - b[1]);
      }
    });
    map.addEventListener("pointermove", (event) => {
      if (!pointers.has(event.pointerId)) {
        const s = stationAt(event.target);
        if (s && event.pointerType === "mouse") showTip(s, event.clientX, event.clientY);
        else if (!state.pinned && event.pointerType === "mouse") hideTip();
        return;
      }
      const [px, py] = pointers.get(event.pointerId);
      pointers.set(event.pointerId, [event.clientX, event.clientY]);
      const scale = viewBox().scale;
      if (pointers.size === 1) {
        moved += Math.abs(event.clientX - px) + Math.abs(event.clientY - py);
        state.x += (event.clientX - px) / scale;
        state.y += (event.clientY - py) / scale;
        clampView();
        render();
      } else if (pointers.size === 2) {
        const [a, b] = [...pointers.values()];
        const distance = Math.hypot(a[0] - b[0], a[1] - b[1]);
        const [cx, cy] = toView((a[0] + b[0]) / 2, (a[1] + b[1]) / 2);
        if (pinch > 0) zoomAt(distance / pinch, cx, cy);
        pinch = distance;
        moved += 10;
      }
    });
    const release = (event) => {
      const wasTap = pointers.size === 1 && moved < 6;
      pointers.delete(event.pointerId);
      if (pointers.size < 2) pinch = 0;
      if (!wasTap || event.type !== "pointerup") return;
      const s = stationAt(document.elementFromPoint(event.clientX, event.clientY)) ||
        nearest(event.clientX, event.clientY, event.pointerType === "mouse" ? 6 : 18);
      if (s) {
        state.pinned = s.key;
        showTip(s, event.clientX, event.clientY);
      } else {
        hideTip();
      }
    };
    map.addEventListener("pointerup", release);
    map.addEventListener("pointercancel", release);
    map.addEventListener("dblclick", (event) => {
      const [x, y] = toView(event.clientX, event.clientY);
      zoomAt(2, x, y);
    });
    map.addEventListener("keydown", (event) => {
      const s = stationAt(event.target);
      if (s && (event.key === "Enter" || event.key === " ")) {
        const r = event.target.getBoundingClientRect();
        showTip(s, r.left + r.width / 2, r.top);
      }
    });
    const centre = () => { const b = viewBox(); return [b.x + b.width / 2, b.y + b.height / 2]; };
    document.getElementById("map-in").addEventListener("click", () => zoomAt(2, ...centre()));
    document.getElementById("map-out").addEventListener("click", () => zoomAt(0.5, ...centre()));
    document.getElementById("map-reset").addEventListener("click", () => { reset(); render(); });
    window.addEventListener("resize", () => { if (state.layers) { clampView(); render(); } });
  }

  let pointerReady = false;

  // Draws the stations of reports; resolves with what the note says.
  async function draw(reports, options) {
    state.shown = options.shown;
    state.tiles = document.body.dataset.tiles || "";
    if (!state.tiles) await loadWorld();
    state.projection = makeProjection(state.tiles);
    const gathered = gather(reports);
    state.stations = gathered.stations;
    state.links = gathered.links;
    state.layers = setUpLayers();
    if (!pointerReady) {
      setUpPointer();
      pointerReady = true;
    }
    reset();
    hideTip();
    drawBase(state.layers);
    drawStations(state.layers);
    render();
    const credit = document.getElementById("map-credit");
    credit.textContent = state.tiles ? "map tiles: " + new URL(state.tiles.replace(/[{}]/g, "")).host
      : world.state === "ready" ? "coastlines and borders: Natural Earth (public domain)" : "";
    document.getElementById("map-svg").dataset.world = state.tiles ? "tiles" : world.state;
    return { stations: state.stations.length, links: state.links.length, world: state.tiles ? "tiles" : world.state,
      error: world.error };
  }

  return {
    draw, locatorToLatLon,
    // Where a place is drawn at zoom 1, in the map's units.
    point: (lon, lat) => state.projection && state.projection.point(lon, lat),
    placed: () => state.placedLabels,
    zoom: (factor) => { const b = viewBox(); zoomAt(factor, b.x + b.width / 2, b.y + b.height / 2); },
  };
})();
