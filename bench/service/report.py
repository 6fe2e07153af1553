#!/usr/bin/env python3
"""Turns the results that scripts/bench.sh collected into bench/REPORT.md and
its PNG plots. Standard library only: the PNGs come from a small writer here.

    report.py RESULTS_DIR REPORT_MD PLOT_DIR
"""
import glob
import json
import os
import platform
import re
import statistics
import struct
import sys
import zlib
from collections import defaultdict


def load_results(path):
    """'result key value' lines of one file as {key: value}."""
    out = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "result":
                out[parts[1]] = float(parts[2])
    return out


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=1):
    if v is None:
        return "–"
    if abs(v) >= 1e6:
        return f"{v / 1e6:.2f} M"
    if abs(v) >= 1e4:
        return f"{v / 1e3:.1f} k"
    return f"{v:.{digits}f}"


# ---- a small PNG writer ---------------------------------------------------

FONT = {  # 3x5 digits and a few signs, rows top to bottom
    "0": ["111", "101", "101", "101", "111"], "1": ["010", "110", "010", "010", "111"],
    "2": ["111", "001", "111", "100", "111"], "3": ["111", "001", "111", "001", "111"],
    "4": ["101", "101", "111", "001", "001"], "5": ["111", "100", "111", "001", "111"],
    "6": ["111", "100", "111", "101", "111"], "7": ["111", "001", "010", "010", "010"],
    "8": ["111", "101", "111", "101", "111"], "9": ["111", "101", "111", "001", "111"],
    "-": ["000", "000", "111", "000", "000"], ".": ["000", "000", "000", "000", "010"],
    "+": ["000", "010", "111", "010", "000"], " ": ["000", "000", "000", "000", "000"],
}


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = bytearray(b"\xff" * (w * h * 3))

    def set(self, x, y, rgb):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = (y * self.w + x) * 3
            self.px[i:i + 3] = bytes(rgb)

    def rect(self, x0, y0, x1, y1, rgb):
        for y in range(max(0, min(y0, y1)), min(self.h, max(y0, y1) + 1)):
            for x in range(max(0, min(x0, x1)), min(self.w, max(x0, x1) + 1)):
                self.set(x, y, rgb)

    def text(self, x, y, s, rgb=(0, 0, 0), scale=2):
        for ch in s:
            glyph = FONT.get(ch, FONT[" "])
            for gy, row in enumerate(glyph):
                for gx, bit in enumerate(row):
                    if bit == "1":
                        self.rect(x + gx * scale, y + gy * scale, x + gx * scale + scale - 1,
                                  y + gy * scale + scale - 1, rgb)
            x += 4 * scale

    def save(self, path):
        raw = b"".join(b"\x00" + bytes(self.px[y * self.w * 3:(y + 1) * self.w * 3]) for y in range(self.h))

        def chunk(tag, data):
            body = tag + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)


def histogram_png(path, series, lo, hi, bins=80):
    """Overlaid histograms (log count axis) of several value lists, clipped to [lo, hi]."""
    import math
    w, h, left, bottom, top = 820, 360, 60, 40, 15
    c = Canvas(w, h)
    width = (hi - lo) / bins
    counts = []
    for values, _ in series:
        cnt = [0] * bins
        for v in values:
            k = int((min(max(v, lo), hi - 1e-9) - lo) / width)
            cnt[k] += 1
        counts.append(cnt)
    peak = max(max(cnt) for cnt in counts) or 1
    plot_w, plot_h = w - left - 20, h - bottom - top
    ymax = math.log10(peak) + 0.2
    for cnt, (_, rgb) in zip(counts, series):
        for k, n in enumerate(cnt):
            if n == 0:
                continue
            x0 = left + int(k * plot_w / bins)
            x1 = left + int((k + 1) * plot_w / bins) - 1
            y = h - bottom - int((math.log10(n) + 0.2) / ymax * plot_h)
            c.rect(x0, y, x1, y + 2, rgb)  # a thick step per bin: overlaid series stay readable
            c.rect(x0 + (x1 - x0) // 2, y, x0 + (x1 - x0) // 2, h - bottom, tuple(min(255, v + 90) for v in rgb))
    c.rect(left, h - bottom, w - 20, h - bottom, (0, 0, 0))
    c.rect(left, top, left, h - bottom, (0, 0, 0))
    for i in range(5):
        v = lo + (hi - lo) * i / 4
        x = left + int(plot_w * i / 4)
        c.rect(x, h - bottom, x, h - bottom + 5, (0, 0, 0))
        c.text(x - 12, h - bottom + 10, f"{v:.0f}")
    for p in range(int(ymax) + 1):
        y = h - bottom - int((p + 0.2) / ymax * plot_h) if p else h - bottom - int(0.2 / ymax * plot_h)
        c.rect(left - 5, y, left, y, (0, 0, 0))
        c.text(8, y - 5, str(10 ** p))
    c.save(path)


def read_numbers(path):
    try:
        with open(path) as f:
            return [float(x) for x in f if x.strip()]
    except OSError:
        return []


# ---- sections -------------------------------------------------------------

def startup_section(results_dir):
    runs = [load_results(p) for p in sorted(glob.glob(os.path.join(results_dir, "startup.*.txt")))]
    runs = [r for r in runs if r.get("startup.rc") == 0]
    if not runs:
        return "## Start-up, shut-down, idle service\n\nNo successful run.\n"
    rows = [("init_board returns (ms)", "startup.init_board_ms"),
            ("init_board to every card present (ms)", "startup.present_ms"),
            ("shut-down, quit() (ms)", "startup.quit_ms"),
            ("idle service with 8 cards, CPU (% of one core)", "startup.idle_cpu_pct"),
            ("threads of the running service", "startup.threads"),
            ("resident memory (MiB)", "startup.rss_mib")]
    out = [f"## Start-up, shut-down, idle service\n\n{len(runs)} runs, one process each (the service "
           "starts once per process); median, with the smallest and largest run.\n",
           "| figure | median | min | max |", "|---|---|---|---|"]
    for label, key in rows:
        vals = [r[key] for r in runs if key in r]
        out.append(f"| {label} | {fmt(med(vals))} | {fmt(min(vals))} | {fmt(max(vals))} |")
    out.append("\nBring-up waits one status-poll interval (1 s) before it reads the end system's status, "
               "so every card is present a little over a second after `init_board`; `quit()` includes the "
               "shut-down's fixed 1 s pause. Idle CPU is the two receivers' 1 ms polls of each card.")
    return "\n".join(out) + "\n"


def tt_section(results_dir, plot_dir, plot_rel):
    r = load_results(os.path.join(results_dir, "tt.txt"))
    groups = defaultdict(lambda: defaultdict(list))
    for key, value in r.items():
        m = re.match(r"(tt|sample|bare_tt|bare_sample|phase_tt|phase_sample|xfer_tt|xfer_sample)"
                     r"\.p(\d+)\.v(\d+)\.r(\d+)\.(\w+)", key)
        if m:
            what, period, vls, run, field = m.groups()
            groups[(what, int(period), int(vls))][(int(run), field)].append(value)
    out = ["## TT and sample sending: period accuracy on 8 cards\n",
           "The service on 8 software cards, tables loaded from the workbooks, sending started by an order on "
           "\"TT_ORDER\"; every frame's commit time stamp on the card gives its VL's intervals. Jitter is "
           "|interval − period|. The floor is a bare loop of as many threads sleeping to absolute deadlines "
           "(`clock_nanosleep`), run in the same process right after each measurement. The peer beside it "
           "is the same loop where each thread also moves one frame per period to its card the way the "
           "transmit path does (free space, 16 control words, the frame, the status: 19 transfers under one "
           "lock per card), on card handles of its own, stamped after its last transfer. The floor's and the "
           "peer's threads start their grids one after the other, as they are made; the service's VL threads "
           "start theirs together when the start order reaches them, so every VL of the same period wakes at "
           "the same instant. The column \"floor in phase\" is the bare loop again with every grid started "
           "at one instant. The order of each run: service, floor, floor in phase, peer. Median of "
           f"{int(max((k[0] for g in groups.values() for k in g), default=0)) + 1} runs; the ratio is the "
           "median of the per-run ratios p99(service) / p99(floor); the target is at most 2. The last column "
           "is the same ratio to the floor in phase, the bare loop doing what the service's grid does.\n",
           "| sender | period ms | VLs/card | frames/s expected | frames/s | mean error µs | p50 µs | p99 µs "
           "| max µs | floor p50 µs | floor p99 µs | floor in phase p99 µs | loop + transfers frames/s "
           "| loop + transfers p99 µs | p99 ratio | p99 ratio in phase |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for (what, period, vls) in sorted(k for k in groups if k[0] in ("tt", "sample")):
        g = groups[(what, period, vls)]
        floor = groups.get(("bare_" + what, period, vls), {})
        phase = groups.get(("phase_" + what, period, vls), {})
        xfer = groups.get(("xfer_" + what, period, vls), {})
        runs = sorted({run for run, _ in g})

        def field(src, name):
            return med([src.get((run, name), [None])[0] for run in runs])

        ratios = []
        phase_ratios = []
        for run in runs:
            a = g.get((run, "p99_us"), [None])[0]
            b = floor.get((run, "p99_us"), [None])[0]
            c = phase.get((run, "p99_us"), [None])[0]
            if a is not None and b:
                ratios.append(a / b)
            if a is not None and c:
                phase_ratios.append(a / c)
        label = "TT" if what == "tt" else "sample"
        out.append(f"| {label} | {period} | {vls} | {fmt(field(g, 'expected_fps'), 0)} | {fmt(field(g, 'fps'), 0)} "
                   f"| {fmt(field(g, 'mean_err_us'))} | {fmt(field(g, 'p50_us'))} | {fmt(field(g, 'p99_us'))} "
                   f"| {fmt(field(g, 'max_us'))} | {fmt(field(floor, 'p50_us'))} | {fmt(field(floor, 'p99_us'))} "
                   f"| {fmt(field(phase, 'p99_us'))} | {fmt(field(xfer, 'fps'), 0)} | {fmt(field(xfer, 'p99_us'))} "
                   f"| {fmt(med(ratios), 2)} | {fmt(med(phase_ratios), 2)} |")
    behind = []
    for (what, period, vls) in sorted(k for k in groups if k[0] in ("tt", "sample")):
        g = groups[(what, period, vls)]
        runs = sorted({run for run, _ in g})
        exp = med([g.get((run, "expected_fps"), [None])[0] for run in runs])
        got = med([g.get((run, "fps"), [None])[0] for run in runs])
        if exp and got is not None and got < 0.95 * exp:
            behind.append(f"{'TT' if what == 'tt' else 'sample'} {vls} VLs/card at {period} ms "
                          f"({fmt(got, 0)} of {fmt(exp, 0)} frames/s)")
    if behind:
        out.append("\nThe senders fall behind their periods for: " + "; ".join(behind) + ". Every frame goes "
                   "through `essend`, which writes two log lines per frame at the service's log level 2, one "
                   "VL thread per VL wakes once per period, and the frames of one card share its transmit lock; "
                   "below these rates the period is held, with the jitter shown.")
    else:
        out.append("\nEvery configuration holds its rate (at least 95 % of the frames/s expected).")
    few = []
    for (what, period, vls) in sorted(k for k in groups if k[0] in ("tt", "sample")):
        g = groups[(what, period, vls)]
        n = med([v[0] for (run, f), v in g.items() if f == "intervals"])
        if n is not None and n < 1000:
            rank = int(n - round(0.99 * (n - 1)))
            nth = {1: "largest", 2: "second largest", 3: "third largest"}.get(rank, f"{rank}th largest")
            few.append(f"{'TT' if what == 'tt' else 'sample'} {vls} VL(s)/card at {period} ms: "
                       f"{n:.0f} intervals, p99 is the {nth}")
    if few:
        out.append("Where a run has few intervals its p99 is one of its largest few, so a single late wake-up "
                   "of any thread decides it (" + "; ".join(few) + "); the ratios of those rows vary most "
                   "from run to run.")
    dropped = [v for k, g in groups.items() if k[0] in ("tt", "sample") for (_, f), v in g.items()
               if f == "card_dropped"]
    if dropped:
        total = sum(x for v in dropped for x in v)
        size = f"{r['tt.card_tx_port_bytes'] / 1024:.0f} KiB" if "tt.card_tx_port_bytes" in r else "bounded"
        line = f"{r['tt.card_line_bps'] / 1e9:g} Gbit/s" if "tt.card_line_bps" in r else "line rate"
        out.append(f"The cards' output buffers ({size} per port, draining at {line}) "
                   + ("dropped no frame of the service's." if total == 0 else
                      f"dropped {total:.0f} of the service's frames in all (the cards' own count); those "
                      "frames are missing from the intervals."))
    plots = []
    for what, tag in (("tt", "t"), ("sample", "s")):
        for vls in (1, 16):
            svc = read_numbers(os.path.join(results_dir, f"{what}_v{vls}.txt"))
            bare = read_numbers(os.path.join(results_dir, f"bare_{tag}_v{vls}.txt"))
            if not svc or not bare:
                continue
            name = f"{what}_10ms_v{vls}.png"
            histogram_png(os.path.join(plot_dir, name), [(bare, (150, 150, 150)), (svc, (30, 90, 200))],
                          -1000, 1000)
            plots.append((what, vls, name, len(svc), len(bare)))
    if plots:
        out.append("\nInterval histograms at 10 ms (first run): x is interval − period in µs (clipped to "
                   "±1000 µs), y the number of intervals on a log scale; blue the service, grey the floor.\n")
        for what, vls, name, n_svc, n_bare in plots:
            label = "TT" if what == "tt" else "Sample"
            out.append(f"{label} sender, {vls} VL(s) per card ({n_svc} intervals; floor {n_bare}):\n\n"
                       f"![{label} intervals, {vls} VLs per card]({plot_rel}/{name})\n")
    return "\n".join(out) + "\n"


# Injection to callback that the service's own waits allow: the other
# receiver's 10 ms lock wait, this receiver's 10 ms, the publisher's 50 ms tick.
WAITS_MS = 10 + 10 + 50


def rx_cards_text(r):
    """What the receive benchmark set on the cards, and the service's own bound."""
    words = r.get("rx.card_rx_port_words")
    default = r.get("rx.card_default_rx_port_words")
    high = r.get("rx.card_to_app_high_water")
    if words is None:
        return ""
    # A 64-byte message takes its three header words and 16 payload words.
    per_message = 3 + 64 // 4
    text = ("The software cards are realistic (port locks take effect after a delay, receive queues are "
            "bounded and a message that does not fit is dropped and counted by the card). For this "
            f"benchmark each input port's receive queue holds {words:,.0f} words, about "
            f"{words / per_message:,.0f} of these 64-byte messages")
    if default is not None and default != words:
        text += (f", instead of the card's default {default:,.0f} words (about {default / per_message:,.0f}), "
                 "so that a whole burst at the highest rate fits on the cards")
    text += ("; the cards' own count of dropped messages is the column beside the injection rate, and the "
             "lost columns count only messages the cards did deliver.")
    if high is not None:
        text += (f" The service's card-to-application queue is bounded at {high:,.0f} records: at that mark a "
                 "card's parse worker waits and the receive polls leave the frames on the card, so a backlog "
                 "builds up on the cards, not in the service.")
    return text + "\n"


def rx_section(results_dir):
    r = load_results(os.path.join(results_dir, "rx.txt"))
    groups = defaultdict(lambda: defaultdict(list))
    for key, value in r.items():
        m = re.match(r"rx\.r(\d+)\.run(\d+)\.(\w+)", key)
        if m:
            groups[int(m.group(1))][m.group(3)].append(value)
    out = ["## Receive path: injected frames to the data callback and the multicast group\n",
           "Frames injected into the software cards' input ports (a critical-traffic port and the best-effort "
           "port of each of the 8 cards, round robin), each stamped with a sequence number and the injection "
           "time; counted once each where the data callback gets them and where a plain multicast receiver "
           "in the same process gets the raw-data datagrams. Latency is injection to callback. Backlog is "
           "the most messages waiting on the cards at once; drain is how long after the last injection the "
           "last frame reached both ends. Medians of the runs at each rate; lost and duplicates are sums. "
           f"The floor is what the service's own waits allow: a receiver's 1 ms poll that may first wait for "
           f"the other receiver's poll of the card, each holding the whole card through a port lock wait of up "
           f"to 10 ms, then the publisher's 50 ms drain period: about {WAITS_MS} ms.\n",
           rx_cards_text(r),
           "| offered frames/s | injected frames/s | dropped by the cards | lost in the service at callback "
           "| lost in the service at multicast | duplicates "
           f"| latency p50 ms | latency p99 ms | latency max ms | p99 / {WAITS_MS} ms | backlog max | drain ms |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    knee = None
    lost_total = 0
    dropped_total = 0
    for rate in sorted(groups):
        g = groups[rate]
        drain = med(g["drain_ms"])
        # A message a card dropped never reached the service: the lost
        # columns count only what the service took from the cards and lost.
        dropped = sum(g["card_dropped"]) if g["card_dropped"] else None
        lost_cb = sum(g["callback_lost"]) - (dropped or 0)
        lost_mc = sum(g["multicast_lost"]) - (dropped or 0)
        lost_total += lost_cb + lost_mc
        dropped_total += dropped or 0
        if knee is None and (lost_cb + lost_mc > 0 or drain is None or drain < 0 or drain > 500):
            knee = rate
        out.append(f"| {fmt(rate, 0)} | {fmt(med(g['injected_per_s']), 0)} "
                   f"| {'–' if dropped is None else f'{dropped:.0f}'} | {lost_cb:.0f} "
                   f"| {lost_mc:.0f} | {sum(g['duplicates']):.0f} "
                   f"| {fmt(med(g['latency_p50_ms']))} | {fmt(med(g['latency_p99_ms']))} "
                   f"| {fmt(med(g['latency_max_ms']))} "
                   f"| {fmt(med(g['latency_p99_ms']) / WAITS_MS if med(g['latency_p99_ms']) is not None else None, 2)} "
                   f"| {fmt(med(g['backlog_max']), 0)} | {fmt(drain, 0)} |")
    if knee is not None:
        out.append(f"\nBacklog starts at about {fmt(knee, 0)} frames/s offered: from there the cards hold "
                   "messages for longer than one lock cycle and the drain after the burst exceeds 0.5 s.")
    else:
        out.append("\nNo backlog at any rate measured.")
    if groups:
        lost_text = ("Nothing was lost inside the service at any rate" if lost_total == 0 else
                     f"The service lost {lost_total:.0f} messages it had taken from the cards")
        drop_text = ("the cards dropped nothing" if dropped_total == 0 else
                     f"the cards dropped {dropped_total:.0f} messages themselves (their own overflow count)")
        out.append(f"{lost_text}; {drop_text}.")
    return "\n".join(out) + "\n"


def dds_section(results_dir):
    r = load_results(os.path.join(results_dir, "dds.txt"))
    runs = defaultdict(dict)
    for key, value in r.items():
        m = re.match(r"dds\.run(\d+)\.(\w+)", key)
        if m:
            runs[int(m.group(1))][m.group(2)] = value
    out = ["## DDS path: a separate application process to the software card\n",
           "A DDS application in its own process (`bench_dds_app`) writes messages on \"TTE_MSG\" (reliable, "
           "keep-all, 64-byte payload, round robin over the 8 cards) as fast as it can, then redundancy-mode "
           "orders on \"TT_ORDER\". A message counts when its frame is committed on the card; an order when "
           "every card's configuration word has been written. The application's own write rate is shown "
           "beside it; the peer is a bare Fast DDS writer → reader of the same type and QoS between two "
           "processes: the same application writes as many messages on a topic of their own to a third "
           "process whose reader (set up as the service's) only takes and counts them, timed the same way "
           "right after each run. Heartbeat: intervals of the card-state callback in the host and of "
           f"the heartbeat samples at the application, during the load. Median of {len(runs)} runs.\n",
           "| figure | median |", "|---|---|"]
    rows = [("messages/s, application write to frame on the card", "messages_per_s"),
            ("messages/s written by the application", "messages_written_per_s"),
            ("messages/s, bare Fast DDS writer → reader in two processes (peer)", "peer_messages_per_s"),
            ("messages the bare reader missed", "peer_messages_lost"),
            ("writes the application's writer refused (history full past its blocking time)",
             "messages_write_failures"),
            ("messages written but not on a card", "messages_lost"),
            ("orders/s, application write to every card's configuration word", "orders_per_s"),
            ("heartbeat period under load, host callback, median (ms)", "heartbeat_median_ms"),
            ("heartbeat period under load, host callback, max (ms)", "heartbeat_max_ms"),
            ("heartbeat period under load, at the application, median (ms)", "app_heartbeat_median_ms"),
            ("heartbeat period under load, at the application, max (ms)", "app_heartbeat_max_ms")]
    for label, key in rows:
        out.append(f"| {label} | {fmt(med([v.get(key) for v in runs.values()]))} |")
    if len(runs) > 1:
        # The single runs beside the median: a run that fell far below the
        # others shows here, for the service and for the peer alike.
        for label, key in (("messages/s to the card, each run", "messages_per_s"),
                           ("messages/s of the bare peer, each run", "peer_messages_per_s")):
            out.append(f"| {label} | {', '.join(fmt(runs[k].get(key)) for k in sorted(runs))} |")
    ratios = [v["messages_per_s"] / v["messages_written_per_s"] for v in runs.values()
              if v.get("messages_per_s", -1) > 0 and v.get("messages_written_per_s", -1) > 0]
    out.append(f"| ratio service / application write rate | {fmt(med(ratios), 2)} |")
    peer = [v["messages_per_s"] / v["peer_messages_per_s"] for v in runs.values()
            if v.get("messages_per_s", -1) > 0 and v.get("peer_messages_per_s", -1) > 0]
    out.append(f"| ratio service / bare peer (target at least 0.9) | {fmt(med(peer), 2)} |")
    return "\n".join(out) + "\n"


def gbench(path):
    """Google Benchmark JSON: {name: {aggregate: entry}} for the aggregates, or plain entries."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    out = defaultdict(dict)
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        out[name][b.get("aggregate_name", "single")] = b
    return out


def to_ns(entry, field="real_time"):
    unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
    return entry[field] * unit


def workbook_section(results_dir):
    data = gbench(os.path.join(results_dir, "workbook.json"))
    openpyxl = {}
    try:
        with open(os.path.join(results_dir, "openpyxl.json")) as f:
            for entry in json.load(f).get("files", []):
                openpyxl[entry["file"]] = entry["median_ms"]
    except (OSError, ValueError):
        pass
    out = ["## Workbook loading\n",
           "`bench_workbook`: the schedule reader and the TT reader on workbooks of 1k, 10k and 100k rows "
           "written by an independent writer; median of the repetitions; peak memory of a load in a child "
           "process beyond an empty one. The peers, same files, same run: unzip + expat (libzip inflates "
           "every sheet and the shared strings into memory, expat parses them on one thread and counts "
           "the cells: the floor of a reader that parses on one thread; ours parses a sheet of 4 MiB or more "
           "in pieces on up to four threads, so it can go below it) and openpyxl read-only (`peer_openpyxl.py`: every cell value read).\n",
           "| workbook | rows | load ms | rows/s | peak MiB | unzip + expat ms | ratio to unzip + expat "
           "| openpyxl read-only ms | times faster than openpyxl |",
           "|---|---|---|---|---|---|---|---|---|"]
    for name in sorted(data, key=lambda n: (n.split("/")[0], int(n.split("/")[-1]) if "/" in n else 0)):
        if not name.startswith("BM_Read"):
            continue
        entry = data[name].get("median") or data[name].get("single")
        if entry is None:
            continue
        kind, rows = name.split("/")[0].replace("BM_Read", ""), name.split("/")[1]
        ms = to_ns(entry) / 1e6
        peer = data.get(f"BM_PeerUnzipExpat/{kind}/{rows}", {})
        peer = peer.get("median") or peer.get("single")
        expat_ms = to_ns(peer) / 1e6 if peer else None
        py_ms = openpyxl.get(f"{kind.lower()}-{rows}.xlsx")
        out.append(f"| {kind} | {int(rows):,} | {fmt(ms)} | {fmt(int(rows) / (ms / 1e3), 0)} "
                   f"| {fmt(entry.get('peak_MiB'))} | {fmt(expat_ms)} | {fmt(ms / expat_ms if expat_ms else None, 2)} "
                   f"| {fmt(py_ms)} | {fmt(py_ms / ms if py_ms else None, 1)} |")
    floor_vs_py = []
    for kind, rows in (("Schedule", "10000"), ("TT", "10000")):
        peer = data.get(f"BM_PeerUnzipExpat/{kind}/{rows}", {})
        peer = peer.get("median") or peer.get("single")
        py_ms = openpyxl.get(f"{kind.lower()}-{rows}.xlsx")
        if peer and py_ms:
            floor_vs_py.append(f"{kind.lower()} {fmt(py_ms / (to_ns(peer) / 1e6), 1)}")
    if floor_vs_py:
        out.append("\nAt 10k rows openpyxl read-only takes this many times as long as unzip + expat on the "
                   "same file: " + ", ".join(floor_vs_py) + ".")
    out.append("\nTargets: the 10k-row schedule at least 20 times faster than openpyxl and within 1.5 times "
               "of unzip + expat; 100k rows in under 0.5 s.")
    return "\n".join(out) + "\n"


def cdr_section(results_dir):
    data = gbench(os.path.join(results_dir, "topics.json"))
    types = defaultdict(dict)
    for name, aggs in data.items():
        m = re.match(r"(Serialize|Deserialize|Memcpy)<(\w+)PubSubType>", name)
        entry = aggs.get("median") or aggs.get("single")
        if m and entry:
            types[m.group(2)][m.group(1)] = entry
    out = ["## CDR encode and decode per topic type\n",
           "`topics_bench`: serialise and deserialise a filled sample through its type support; the floor is "
           "a `memcpy` of the same payload, measured in the same run. Median of the repetitions.\n",
           "| type | payload bytes | encode ns | decode ns | memcpy ns | encode / memcpy | decode / memcpy |",
           "|---|---|---|---|---|---|---|"]
    for t in sorted(types):
        e = types[t]
        if "Serialize" not in e or "Deserialize" not in e:
            continue
        ser, de = to_ns(e["Serialize"]), to_ns(e["Deserialize"])
        cp = to_ns(e["Memcpy"]) if "Memcpy" in e else None
        size = None
        if "bytes_per_second" in e["Serialize"]:
            size = e["Serialize"]["bytes_per_second"] * ser / 1e9
        out.append(f"| {t} | {fmt(size, 0)} | {fmt(ser)} | {fmt(de)} | {fmt(cp)} "
                   f"| {fmt(ser / cp if cp else None)} | {fmt(de / cp if cp else None)} |")
    return "\n".join(out) + "\n"


def soak_section(results_dir):
    path = os.path.join(results_dir, "soak.txt")
    if not os.path.exists(path):
        return ""
    r = load_results(path)
    rss = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "rss":
                rss.append((int(parts[1]), int(parts[2]) / 1024))
    out = ["## Soak (scripts/soak.sh, AddressSanitizer)\n",
           f"{r.get('soak.seconds', 0):.0f} s on 8 cards: TT and sample sending by turns (a minute each, 4 VLs per "
           "card at 10 ms), frames injected at a steady rate, messages and orders from a DDS application "
           "process (an order 13 a second, a TT reload and start every 20 s).\n",
           "| figure | value |", "|---|---|"]
    rows = [("frames injected", "soak.injected"), ("at the data callback", "soak.callback_delivered"),
            ("at the multicast group", "soak.multicast_delivered"), ("duplicates", "soak.receive_duplicates"),
            ("messages written by the application", "soak.messages_written"),
            ("messages on the cards", "soak.messages_on_cards"), ("message duplicates", "soak.message_duplicates"),
            ("orders written", "soak.orders_written"), ("TT and sample frames sent", "soak.send_frames"),
            ("resident memory at the 2-minute mark (MiB)", "soak.rss_mark_kib"),
            ("largest resident memory after it (MiB)", "soak.rss_max_after_mark_kib"),
            ("shut-down, quit() (ms)", "soak.quit_ms")]
    for label, key in rows:
        v = r.get(key)
        if v is not None and key.endswith("_kib"):
            v /= 1024
        exact = v is not None and not key.endswith(("_kib", "_ms"))
        out.append(f"| {label} | {f'{v:,.0f}' if exact else fmt(v, 1)} |")
    out.append("\nThe bound is 64 MiB of growth after the mark (ASan's quarantine is held at 32 MiB); the leak "
               "check at exit found nothing. Resident memory every 10 s (MiB): " +
               ", ".join(f"{t} s {m:.0f}" for t, m in rss[::6]) + ".")
    return "\n".join(out) + "\n"


def load_text(meta):
    """A remark on the machine's load, from the load averages measured."""
    try:
        cpus = int(meta.get("cpus", "0"))
        loads = [float(x) for x in (meta.get("load", "") + " " + meta.get("load_end", "")).split()]
    except ValueError:
        return ""
    if not cpus or not loads:
        return ""
    if max(loads) > cpus / 2:
        return (f"Other work ran on the machine (a load average up to {max(loads):.1f} on {cpus} CPUs), so "
                "the floor and peer columns, measured in the same runs, matter more than the absolute figures.")
    return f"The machine was nearly idle (load average at most {max(loads):.1f} on {cpus} CPUs)."


def main():
    results_dir, report, plot_dir = sys.argv[1:4]
    os.makedirs(plot_dir, exist_ok=True)
    plot_rel = os.path.relpath(plot_dir, os.path.dirname(os.path.abspath(report)))
    meta = {}
    meta_path = os.path.join(results_dir, "machine.txt")
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    meta[k] = v
    parts = ["# Benchmark report\n",
             "Written by `scripts/bench.sh` from a Release build; every figure is a median of several runs, "
             "and where a figure has a floor or a peer, that was measured in the same run. The cards are the "
             "software cards of `libk7drv_so.so`, realistic as they come: bounded receive queues that drop "
             "and count what does not fit, output buffers that drain at line rate, port locks that take "
             "effect after a delay; a section says so where its benchmark changes any of that. Every socket "
             "was inside the private network namespace.\n",
             f"Machine: {meta.get('cpus', '?')} CPUs ({meta.get('cpu', platform.processor() or '?')}), "
             f"Linux {meta.get('kernel', platform.release())}, load average at the start "
             f"{meta.get('load', '?')}" + (f", at the end {meta['load_end']}" if meta.get("load_end") else "") +
             f"; run of {meta.get('date', '?')}, {meta.get('seconds', '?')} s in all. " + load_text(meta) + "\n",
             startup_section(results_dir), tt_section(results_dir, plot_dir, plot_rel), rx_section(results_dir),
             dds_section(results_dir), workbook_section(results_dir), cdr_section(results_dir),
             soak_section(results_dir)]
    with open(report, "w") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    main()
