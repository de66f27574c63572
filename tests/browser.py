#!/usr/bin/env python3
"""The page in a real browser: headless Chromium, driven through its
WebDriver, against a collector and serve on loopback. Reports sent with the
tool show in the live feed; a search by callsign finds one and its link
keeps it; a band it does not know is refused with those it knows; the
chart draws with round ticks and a colour a band that colour-blind eyes
tell from its neighbours; the map draws the world's outline under the
grid, the polar rows whole, names that do not collide, zooms, and tells a
station on hover; a hostile callsign shows as text; text stands out in
both themes; and every view fits a phone's 390 px. Keeps a screenshot of
each view at 1280x800 and 390x844 in --artifacts, and prints the figures."""
import base64
import http.server
import itertools
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import harness

OPTIONS = None
# Within the library's 20 characters: markup, both quotes, and a right-to-left override.
TOOL_HOSTILE = "<b>\"'\u202ex</b>"
# Longer, as only a raw datagram can carry it: markup that would run if it were ever parsed.
RAW_HOSTILE = "<img src=x onerror=\"document.title='PWNED'\">\u2066&lt;"
PATIENCE = 20  # seconds a view may take to draw on a loaded machine
VIEWS = ["live", "search", "activity", "map"]
SIZES = [(1280, 800), (390, 844)]

# Machado, Oliveira and Fernandes (2009), severity 1: what linear RGB looks
# like to each kind of colour-blind eye.
SIGHTS = {
    "normal": ((1, 0, 0), (0, 1, 0), (0, 0, 1)),
    "protanopia": ((0.152286, 1.052583, -0.204868), (0.114503, 0.786281, 0.099216), (-0.003882, -0.048116, 1.051998)),
    "deuteranopia": ((0.367322, 0.860646, -0.227968), (0.280085, 0.672501, 0.047413), (-0.011820, 0.042940, 0.968881)),
    "tritanopia": ((1.255528, -0.076749, -0.178779), (-0.078411, 0.930809, 0.147602), (0.004733, 0.691367, 0.303900)),
}


def linear(hex_colour):
    channels = [int(hex_colour[i:i + 2], 16) / 255 for i in (1, 3, 5)]
    return [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]


def lab(rgb):
    """CIE L*a*b* (D65) of linear RGB."""
    r, g, b = (min(1.0, max(0.0, c)) for c in rgb)
    xyz = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047, 0.2126 * r + 0.7152 * g + 0.0722 * b, \
        (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116 for t in xyz]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def seen(hex_colour, sight):
    rgb = linear(hex_colour)
    return lab([sum(m * c for m, c in zip(row, rgb)) for row in SIGHTS[sight]])


def contrast(a, b):
    """WCAG's contrast ratio of two rgb(...) colours."""
    def luminance(colour):
        r, g, b = (int(v) / 255 for v in re.findall(r"[\d.]+", colour)[:3])
        r, g, b = (c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in (r, g, b))
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    high, low = sorted((luminance(a), luminance(b)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def shown(text):
    """What the page shows of a text: controls and bidirectional marks as \\uXXXX."""
    return re.sub("[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]",
                  lambda m: "\\u%04x" % ord(m.group()), text)


def browser(user_data):
    chromium = OPTIONS.chromium or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = OPTIONS.chromedriver or shutil.which("chromedriver")
    if not chromium or not driver:
        raise unittest.SkipTest("no chromium and chromedriver on PATH")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,900",
                 "--user-data-dir=" + user_data]:
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=options)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        database = cls.database = os.path.join(cls.folder, "reports.sqlite")
        # A day of history first, through the store, so that the chart has hours to draw.
        subprocess.run([OPTIONS.fill, "--db", database, "--reports", "300", "--hours", "24"], check=True,
                       capture_output=True, timeout=60)
        cls.collector = harness.Collector(OPTIONS.collector, database=database, stdout=subprocess.DEVNULL)
        cls.serve = harness.Collector(OPTIONS.collector, serve=True, database=database)
        cls.url = cls.serve.url
        cls.driver = browser(os.path.join(cls.folder, "chromium"))
        cls.driver.set_page_load_timeout(PATIENCE)
        os.makedirs(OPTIONS.artifacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.serve.stop()
        cls.collector.stop()
        shutil.rmtree(cls.folder)

    def send(self, *remote_lists):
        """Reports through the tool and the library, each confirmed once stored."""
        args = ["-h", "127.0.0.1", "-p", str(self.collector.port), "-T", "0", "-l", "callsign,W1AW,locator,FN31pr"]
        for remote in remote_lists:
            args += ["-r", remote]
        run = subprocess.run([OPTIONS.tool, *args], capture_output=True, text=True, timeout=30)
        self.assertIn(f"message '{len(remote_lists)} confirmed: ", run.stdout)

    def open(self, path, ready):
        self.driver.get(self.url + path)
        self.wait_for(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute(ready) == "yes", ready)

    def size(self, width, height):
        """The viewport a phone or a desktop has."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

    def theme(self, scheme):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": scheme}]})

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.driver, PATIENCE, poll_frequency=0.1).until(condition)
        except TimeoutException:
            self.fail(f"the page did not show {what}: {self.driver.get_log('browser')}")

    def keep(self, name):
        self.driver.save_screenshot(os.path.join(OPTIONS.artifacts, f"{name}.png"))

    def texts(self, selector):
        """The text shown of each element, in one round trip."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText)", selector)

    def assert_no_page_errors(self):
        # A script error, or anything the content security policy refused, is a fault of the page.
        errors = [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_1_the_live_feed_shows_reports_as_they_are_stored_and_hostile_ones_as_text(self):
        self.open("", "data-ready-live")
        self.assertGreater(len(self.texts("#live-table tbody tr")), 0)
        self.send("callsign,LIVE1,locator,FN42,frequency,14074000,mode,FT8",
                  f"callsign,{TOOL_HOSTILE},locator,JN58td,frequency,7074000,mode,CW")
        self.collector.send(json.dumps({"v": 1, "station": {"callsign": "G4ABC", "locator": "IO91wm"},
                                        "reports": [{"callsign": RAW_HOSTILE, "flags": 1, "time": int(time.time()),
                                                     "info": {"locator": "KP20", "note": "</td><td>&amp;"}}]}).encode())
        self.wait_for(lambda d: shown(RAW_HOSTILE) in self.texts("#live-table td.call"), "the reports just sent")
        heard = self.texts("#live-table tbody tr td:nth-child(3)")
        self.assertEqual(heard[:3], [shown(RAW_HOSTILE), shown(TOOL_HOSTILE), "LIVE1"])  # newest first
        row = self.driver.find_element(By.CSS_SELECTOR, "#live-table tbody tr")
        self.assertEqual(row.find_element(By.CSS_SELECTOR, "td.details").text, "note </td><td>&amp;")
        # Text, and nothing else: no element, script or handler came of it.
        scripts = self.driver.execute_script("return [...document.scripts].map((s) => s.getAttribute('src'))")
        self.assertEqual(scripts, ["map.js", "app.js"])
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('main img, main b').length"), 0)
        self.assertEqual(self.driver.title, "Vextal collector")
        self.assert_no_page_errors()
        self.keep("live")

    def test_2_a_search_finds_a_callsign_sorts_and_keeps_its_link(self):
        self.send("callsign,SEEK1,locator,EM12,frequency,21074000,mode,FT4")
        self.open("#search", "data-ready-search")
        form = self.driver.find_element(By.ID, "search-form")
        form.find_element(By.NAME, "callsign").send_keys("seek1")
        form.find_element(By.TAG_NAME, "button").click()
        self.wait_for(lambda d: self.texts("#search-table tbody td:nth-child(3)") == ["SEEK1"], "SEEK1 found")
        self.assertEqual(self.texts("#search-table tbody td:nth-child(4)"), ["15m"])
        link = self.driver.find_element(By.ID, "search-link").get_attribute("href")
        self.assertIn("callsign=seek1", link)
        self.assertTrue(link.endswith("#search"), link)
        # The link alone finds it again, in a page of its own.
        self.driver.get("about:blank")
        self.driver.get(link)
        self.wait_for(lambda d: self.texts("#search-table tbody td:nth-child(3)") == ["SEEK1"], "the kept search")
        # A wider search, sorted by the station heard, both ways.
        self.open("?span=1d&limit=1000#search", "data-ready-search")
        header = self.driver.find_element(By.CSS_SELECTOR, "#search-table th[data-key=callsign] button")
        header.click()
        heard = self.texts("#search-table tbody td:nth-child(3)")
        self.assertGreater(len(heard), 250)
        self.assertEqual(heard, sorted(heard, key=str.upper))
        header.click()
        self.assertEqual(self.texts("#search-table tbody td:nth-child(3)"), sorted(heard, key=str.upper, reverse=True))
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "#search-table th[data-key=callsign]")
                         .get_attribute("aria-sort"), "descending")
        self.assertIn("sort=callsign", self.driver.current_url)
        self.open("?callsign=seek1#search", "data-ready-search")
        self.assert_no_page_errors()
        self.keep("search")

    def test_3_the_chart_draws_reports_by_band_and_hour(self):
        self.open("#activity", "data-ready-activity")
        bars = self.driver.find_elements(By.CSS_SELECTOR, "#chart rect.bar")
        self.assertGreater(len(bars), 20)  # a day of hours, several bands in each
        heights = [float(bar.get_attribute("height")) for bar in bars]
        self.assertGreater(min(heights), 0)
        self.assertLessEqual(max(heights), 272)  # within the plot
        bands = {bar.get_attribute("data-band") for bar in bars}
        self.assertTrue({"20m", "40m", "15m"} <= bands, bands)
        self.assertEqual(len(self.texts("#legend li")), len(bands))
        self.assertIn("W1AW", self.texts("#stations td.call"))
        # Round ticks: multiples of one step of 1, 2 or 5 times a power of ten.
        labels = self.driver.execute_script("return [...document.querySelectorAll('#chart text.tick')].map((t) => t.textContent)")
        ticks = [int(t.replace(",", "")) for t in labels if re.fullmatch(r"[\d,]+", t)]
        steps = {b - a for a, b in zip(ticks, ticks[1:])}
        print("chart ticks:", ticks)
        self.assertEqual(len(steps), 1, ticks)
        step = steps.pop()
        self.assertIn(step / 10 ** math.floor(math.log10(step)), (1, 2, 5))
        cases = [(0, [0]), (4001, [0, 2000, 4000, 6000]), (12804, [0, 5000, 10000, 15000]),
                 (6402, [0, 2000, 4000, 6000, 8000]), (7, [0, 2, 4, 6, 8]), (1, [0, 1])]
        for highest, expected in cases:
            self.assertEqual(self.driver.execute_script("return Vextal.niceTicks(arguments[0])", highest), expected)
        self.assert_no_page_errors()

    def test_4_the_map_places_stations_by_locator_with_lines_to_those_heard(self):
        self.open("?station=W1AW&span=1d#map", "data-ready-map")
        svg = self.driver.find_element(By.ID, "map-svg")
        local = self.driver.find_elements(By.CSS_SELECTOR, "#map-svg circle.local")
        remote = self.driver.find_elements(By.CSS_SELECTOR, "#map-svg circle.remote")
        self.assertEqual([c.get_attribute("data-callsign") for c in local], ["W1AW"])
        self.assertGreater(len(remote), 3)
        self.assertGreater(len(self.driver.find_elements(By.CSS_SELECTOR, "#map-svg path.link")), 3)
        # The world's outline, from the program itself, under the grid.
        self.assertEqual(svg.get_attribute("data-world"), "ready")
        land = self.driver.find_element(By.CSS_SELECTOR, "#map-svg path.land").get_attribute("d")
        self.assertGreater(len(land), 10000)
        self.assertIn("Natural Earth", self.driver.find_element(By.ID, "map-credit").text)
        # W1AW's FN31pr is drawn where the projection puts 41.7 N, 72.7 W.
        at = self.driver.execute_script("return Vextal.map.point(-72.708, 41.729)")
        self.assertAlmostEqual(float(local[0].get_attribute("cx")), at[0], delta=0.1)
        self.assertAlmostEqual(float(local[0].get_attribute("cy")), at[1], delta=0.1)
        self.assert_map_reads_whole()
        # Hover tells a station and what was heard of it.
        ActionChains(self.driver).move_to_element(remote[0]).perform()
        tip = self.driver.find_element(By.ID, "map-tip")
        self.wait_for(lambda d: tip.is_displayed(), "the tip of a station")
        self.assertIn(remote[0].get_attribute("data-callsign"), tip.text)
        self.assertIn("heard by W1AW", tip.text)
        # Zoom: the world grows under the same names, none of them colliding.
        zoom = float(svg.get_attribute("data-zoom"))
        self.driver.find_element(By.ID, "map-in").click()
        self.assertAlmostEqual(float(svg.get_attribute("data-zoom")), zoom * 2, delta=0.01)
        self.assert_map_reads_whole()
        self.driver.find_element(By.ID, "map-reset").click()
        self.assertAlmostEqual(float(svg.get_attribute("data-zoom")), zoom, delta=0.01)
        # Opened directly, the view keeps the header in sight.
        self.assertEqual(self.driver.execute_script("return window.scrollY"), 0)
        self.assert_no_page_errors()

    def assert_map_reads_whole(self):
        """The map's names overlap none other and lie within it; the grid's
        rows from AA to RR all show."""
        frame, names, fields = self.driver.execute_script("""
            const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
            const svg = document.getElementById('map-svg');
            return [box(svg), [...svg.querySelectorAll('text.station-name')].map(box),
                    [...svg.querySelectorAll('text.field-name')].map((e) => [e.textContent, box(e)])];""")
        self.assertGreater(len(names), 3)
        for a, b in itertools.combinations(names, 2):
            self.assertFalse(a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3], f"names collide: {a} {b}")
        for name in names:
            self.assertTrue(frame[0] <= name[0] and name[2] <= frame[2] + 0.5 and frame[1] <= name[1] and
                            name[3] <= frame[3] + 0.5, f"a name cut at the edge: {name} in {frame}")
        rows = {text[1] for text, (left, top, right, bottom) in fields if top >= frame[1] and bottom <= frame[3]}
        if self.driver.execute_script("return Number(document.getElementById('map-svg').dataset.zoom)") <= 1:
            self.assertEqual(rows, set("ABCDEFGHIJKLMNOPQR"))  # the polar rows A and R included

    def test_6_every_view_fits_a_phone_and_reads_in_both_themes(self):
        for width, height in SIZES:
            self.size(width, height)
            for view in VIEWS:
                self.open(("?station=W1AW&span=1d" if view == "map" else "") + "#" + view,
                          "data-ready-" + view)
                widths = self.driver.execute_script(
                    "return [window.innerWidth, document.documentElement.scrollWidth, document.body.scrollWidth]")
                print(f"{view} at {width}x{height}: viewport {widths[0]} px, document {widths[1]} px wide")
                self.assertEqual(widths[0], width)
                self.assertLessEqual(max(widths[1:]), width, view)
                if view == "activity":
                    sizes = self.driver.execute_script(
                        "return [...document.querySelectorAll('#chart text.tick')].map((t) => t.getBoundingClientRect().height)")
                    print(f"  chart text {min(sizes):.1f} to {max(sizes):.1f} px high")
                    self.assertGreaterEqual(min(sizes), 10)
                if view == "map":
                    box = self.driver.find_element(By.ID, "map-frame").rect
                    print(f"  map {box['width']:.0f}x{box['height']:.0f} px")
                    self.assertGreaterEqual(box["width"], width - 64)
                    self.assertGreaterEqual(box["height"], 280)
                    self.assert_map_reads_whole()
                self.assert_no_page_errors()
                self.keep(f"{view}-{width}x{height}")
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        # The text and the controls stand out from what is behind them, in both themes.
        pairs = {
            "text": ("body", "color", "html", "background-color"),
            "muted note": (".note", "color", "html", "background-color"),
            "tab": ("nav a:not([aria-current])", "color", "header", "background-color"),
            "current tab": ("nav a[aria-current]", "color", "nav a[aria-current]", "background-color"),
            "table head": ("th", "color", "th", "background-color"),
            "button": ("form button", "color", "form button", "background-color"),
        }
        for scheme in ("light", "dark"):
            self.theme(scheme)
            self.open("#search", "data-ready-search")
            for what, (fore, foreProperty, back, backProperty) in pairs.items():
                colours = self.driver.execute_script(
                    "const s = (q, p) => getComputedStyle(document.querySelector(q))[p];"
                    "return [s(arguments[0], arguments[1]), s(arguments[2], arguments[3])]",
                    fore, foreProperty, back, backProperty)
                ratio = contrast(*colours)
                print(f"{scheme} theme, {what}: {colours[0]} on {colours[1]}, contrast {ratio:.1f}")
                self.assertGreaterEqual(ratio, 4.5, (scheme, what))
            self.keep(f"search-{scheme}")
        self.theme("light")
        # A band of its own colour, told from the three bands on either side
        # of it in every kind of sight (CIE76 distance of at least 15).
        colours = self.driver.execute_script("return Vextal.BAND_COLOURS")
        bands = self.driver.execute_script("return Object.keys(Vextal.BAND_COLOURS)")
        closest = min((math.dist(seen(colours[a], sight), seen(colours[b], sight)), sight, a, b)
                      for sight in SIGHTS for i, a in enumerate(bands) for b in bands[i + 1:i + 4])
        print(f"band colours: the closest neighbours are {closest[2]} and {closest[3]} in {closest[1]}, "
              f"distance {closest[0]:.1f}")
        self.assertGreaterEqual(closest[0], 15)
        self.assertEqual(len(set(colours.values())), len(bands))

    def test_7_filters_say_what_they_did(self):
        self.open("#search", "data-ready-search")
        form = self.driver.find_element(By.ID, "search-form")
        form.find_element(By.NAME, "band").send_keys("20")
        form.find_element(By.TAG_NAME, "button").click()
        self.wait_for(lambda d: "did you mean 20m?" in d.find_element(By.ID, "search-note").text, "the refusal")
        self.assertIn("band '20' is none the collector knows: give one of 2200m",
                      self.driver.find_element(By.ID, "search-note").text)
        # The browser logs the refusal's 400, and nothing else went wrong.
        errors = [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertTrue(all("band=20&" in error and "400 (Bad Request)" in error for error in errors), errors)
        cases = [("14074000", "14074.0 kHz"), ("24915430", "24915.4 kHz"), ("7074000", "7074.0 kHz"),
                 ("14.074", "14.074")]
        for hertz, shown_as in cases:
            self.assertEqual(self.driver.execute_script("return Vextal.frequencyText(arguments[0])", hertz), shown_as)

    def test_8_with_tiles_the_map_is_drawn_on_them_in_web_mercator(self):
        """--tiles: the page asks that server alone for the tiles of its
        view, and places stations where Web Mercator, as tiles are drawn,
        puts them."""
        png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
        asked = []

        class Tiles(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(png)))
                self.end_headers()
                self.wfile.write(png)

            def log_message(self, *args):
                pass

        tiles = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tiles)
        threading.Thread(target=tiles.serve_forever, daemon=True).start()
        serve = harness.Collector(OPTIONS.collector, "--tiles",
                                  f"http://127.0.0.1:{tiles.server_port}/{{z}}/{{x}}/{{y}}.png", serve=True,
                                  database=self.database)
        try:
            self.driver.get(serve.url + "?station=W1AW&span=1d#map")
            self.wait_for(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready-map") == "yes", "the map")
            self.wait_for(lambda d: len(asked) >= 1, "the tiles asked for")
            self.assertEqual(self.driver.find_element(By.ID, "map-svg").get_attribute("data-world"), "tiles")
            self.assertTrue(all(re.fullmatch(r"/\d+/\d+/\d+\.png", path) for path in asked), asked)
            self.assertGreaterEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#map-svg image.tile")), 1)
            local = self.driver.find_element(By.CSS_SELECTOR, "#map-svg circle.local")
            phi = math.radians(41.729)
            x = (-72.708 + 180) / 360 * 1000
            y = (1 - math.log(math.tan(phi) + 1 / math.cos(phi)) / math.pi) / 2 * 1000
            self.assertAlmostEqual(float(local.get_attribute("cx")), x, delta=0.1)
            self.assertAlmostEqual(float(local.get_attribute("cy")), y, delta=0.1)
            self.assert_no_page_errors()
        finally:
            serve.stop()
            tiles.shutdown()

    def test_5_locators_turn_into_places(self):
        cases = [("FN31", 41.5, -73.0), ("fn31pr", 41.729, -72.708), ("JN58td", 48.146, 11.625),
                 ("AA", -85.0, -170.0), ("RR99xx", 89.979, 179.958), ("JN58td25", 48.1479, 11.6042)]
        self.open("#live", "data-ready-live")
        for locator, lat, lon in cases:
            at = self.driver.execute_script("return Vextal.locatorToLatLon(arguments[0])", locator)
            self.assertAlmostEqual(at["lat"], lat, delta=0.001, msg=locator)
            self.assertAlmostEqual(at["lon"], lon, delta=0.001, msg=locator)
        for nothing in ["", "SS00", "FN3", "FN31ZZ", "FN31pr0", "<b>", None]:
            self.assertIsNone(self.driver.execute_script("return Vextal.locatorToLatLon(arguments[0])", nothing))


def options(parser):
    parser.add_argument("--artifacts", required=True, help="where the screenshots go")
    parser.add_argument("--chromium", help="default: chromium on PATH")
    parser.add_argument("--chromedriver", help="default: chromedriver on PATH")


if __name__ == "__main__":
    # --fill: the fill-store program
    OPTIONS, run_cases = harness.run_tests(__doc__, "collector", "tool", "fill", options=options)
    run_cases()
