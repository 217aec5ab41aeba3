"""Turns the raw figures of bench/run.sh into the results table (Markdown, on standard output)
and the data file of the latency plot.

Usage: report.py RAW_FILE PLOT_DATA_FILE MODE
MODE is the kind of run: full, quick (short runs), counts (the instruction and system-call
counts alone: only their table, no plot data) or stream (the streamed answers alone: only
their table, no plot data).
"""

import sys

MIB = 1048576


def parse(path):
    runs = {}
    with open(path) as f:
        for line in f:
            fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
            if "scenario" in fields:
                runs[fields.pop("scenario")] = fields
    return runs


def num(runs, scenario, key):
    try:
        return float(runs[scenario][key])
    except (KeyError, ValueError):
        return None


def median_of_rounds(runs, prefix, key):
    """Median of `key` over the runs named PREFIX_1, PREFIX_2, ...; None when there is none."""
    values = sorted(float(f[key]) for name, f in runs.items()
                    if name.rsplit("_", 1)[0] == prefix and key in f)
    return values[len(values) // 2] if values else None


def median_of_pairs(runs, daemon_prefix, direct_prefix, key, combine):
    """Median over the rounds of combine(daemon figure, direct figure) of the same round."""
    values = []
    for name, f in runs.items():
        base, _, n = name.rpartition("_")
        if base != daemon_prefix or key not in f:
            continue
        other = runs.get(f"{direct_prefix}_{n}", {})
        if key in other and float(other[key]) > 0:
            values.append(combine(float(f[key]), float(other[key])))
    values.sort()
    return values[len(values) // 2] if values else None


def fmt(value, unit="", digits=1):
    if value is None:
        return "n/a"
    return f"{value:,.{digits}f}{unit}"


def fmt_signed(value, unit="", digits=1):
    """A difference, with its sign."""
    text = fmt(value, unit, digits)
    return text if value is not None and value < 0 else f"+{text}"


def verdict(value, limit, at_most=True):
    if value is None:
        return "n/a"
    ok = value <= limit if at_most else value >= limit
    return "met" if ok else "**not met**"


def errors_note(runs, *scenarios):
    bad = [s for s in scenarios if s in runs and (runs[s].get("errors", "0") != "0" or
                                                 runs[s].get("timed_out", "0") != "0")]
    return f" (errors in {', '.join(bad)})" if bad else ""


def rounds_errors_note(runs, *prefixes):
    """errors_note over every round of the runs named PREFIX_1, PREFIX_2, ..."""
    return errors_note(runs, *sorted(n for n in runs if n.rsplit("_", 1)[0] in prefixes))


def compared_rows(runs, row, label, new, new_name, old, old_name, cpu_target):
    """Two rows comparing one daemon setting with another on the same request, from the
    rounds NEW_1_n / OLD_1_n (p50 at one client) and NEW_64_n / OLD_64_n (CPU per request).
    cpu_target None: no target for the ratio."""
    n1, o1, n64, o64 = f"{new}_1", f"{old}_1", f"{new}_64", f"{old}_64"
    a, b = median_of_rounds(runs, n1, "p50_us"), median_of_rounds(runs, o1, "p50_us")
    over = median_of_pairs(runs, n1, o1, "p50_us", lambda n, o: n - o)
    row(f"{label}: latency p50, 1 client{rounds_errors_note(runs, n1, o1)}",
        f"{new_name} {fmt(a, ' µs')}; {old_name} {fmt(b, ' µs')}", "—",
        fmt_signed(over, " µs"), "—", "—")
    a, b = median_of_rounds(runs, n64, "cpu_us_per_req"), median_of_rounds(runs, o64,
                                                                          "cpu_us_per_req")
    ratio = median_of_pairs(runs, n64, o64, "cpu_us_per_req", lambda n, o: n / o)
    rate = median_of_rounds(runs, n64, "rps"), median_of_rounds(runs, o64, "rps")
    row(f"{label}: daemon CPU per request, 64 clients{rounds_errors_note(runs, n64, o64)}",
        f"{new_name} {fmt(a, ' µs')}; {old_name} {fmt(b, ' µs')}", "—",
        f"{fmt(ratio, '×', 2)} ({fmt(rate[0], ' req/s', 0)} against {fmt(rate[1], ' req/s', 0)})",
        "—" if cpu_target is None else f"≤ {cpu_target}×",
        "—" if cpu_target is None else verdict(ratio, cpu_target))


def door_rows(runs, row):
    """The same chat through the framed door, the HTTP door and a TCP listener of one daemon."""
    compared_rows(runs, row, "HTTP door vs framed door, same chat (openai)", "door_http",
                  "HTTP door", "door_framed", "framed", 1.2)
    compared_rows(runs, row, "HTTP door over TCP vs the UNIX socket, same chat, a connection "
                  "per request (openai)", "door_tcp", "TCP", "door_http", "UNIX socket", 1.15)
    compared_rows(runs, row, "HTTP door over TCP vs the UNIX socket, same chat, the TCP "
                  "client's connection kept (keep-alive, as SDKs do; openai)", "door_tcpka",
                  "TCP kept", "door_http", "UNIX socket", 1.15)


def per_request(runs, scenario, key):
    """A count over a run divided by the requests of the run; None when there is no such run."""
    f = runs.get(scenario)
    return int(f[key]) / int(f["requests"]) if f and key in f else None


def count_shown(runs, scenario, key, digits):
    """A count per request as the table shows it. System calls come with the failed ones beside
    them: mostly reads that found nothing yet, whose number depends on timing."""
    value = per_request(runs, scenario, key)
    failed = per_request(runs, scenario, "failed")
    text = fmt(value, "", digits)
    return text if failed is None else f"{text} ({fmt(failed, '', 2)} failed)"


def count_rows(runs, row):
    """Instructions (callgrind) and system calls (strace) per request at one client, through the
    framed door and the HTTP door, against the direct client. They do not depend on the load:
    these are the figures to compare versions by. Then the HTTP door over TCP against the UNIX
    socket, and what --audit-peer adds to each TCP connection."""
    census = runs.get("census_counts", {})
    for what, tool, scenario, key, digits in (
            ("Instructions", "callgrind", "callgrind", "instructions", 0),
            ("System calls", "strace", "syscalls", "calls", 1)):
        modes = ("daemon", "http", "direct", "tcp", "tcp_ka", "tcp_log", "tcp_peer")
        framed, http, direct, tcp, kept, log, peer = (
            per_request(runs, f"{scenario}_{run}", key) for run in modes)
        shown = {run: count_shown(runs, f"{scenario}_{run}", key, digits) for run in modes}
        ratio = framed / direct if framed and direct else None
        if key == "instructions":
            target, met = "≤ 1.3×", verdict(ratio, 1.3)
        else:
            target, met = "≤ 15", verdict(framed, 15)
        row(f"{what} per request, framed door ({tool}, 1 client, openai)", shown["daemon"],
            shown["direct"], fmt(ratio, "×", 2), target, met)
        if http is not None:
            row(f"{what} per request, HTTP door ({tool}, 1 client, openai)", shown["http"],
                shown["direct"], f"{fmt(http / direct if direct else None, '×', 2)}; "
                f"{fmt(http / framed if framed else None, '×', 2)} the framed door", "—", "—")
        if tcp is not None:
            row(f"{what} per request, HTTP door over TCP ({tool}, 1 client, openai)",
                shown["tcp"], shown["direct"],
                f"{fmt(tcp / http if http else None, '×', 2)} the UNIX socket "
                f"({fmt_signed(tcp - http if http else None, '', digits)})", "—", "—")
        if kept is not None:
            row(f"{what} per request, HTTP door over TCP, connection kept ({tool}, 1 client, "
                "openai)", shown["tcp_ka"], shown["direct"],
                f"{fmt(kept / http if http else None, '×', 2)} the UNIX socket "
                f"({fmt_signed(kept - http if http else None, '', digits)})", "—", "—")
        if log is not None and peer is not None:
            row(f"{what} per request, HTTP door over TCP, log mode: with --audit-peer; without",
                f"{shown['tcp_peer']}; {shown['tcp_log']}", "—",
                f"{fmt_signed(peer - log, '', digits)} per connection for the caller's look-up "
                f"({census.get('processes', '?')} processes of the user, "
                f"{census.get('descriptors', '?')} descriptors)", "—", "—")


# The streamed routes: the chat door and the pass-through to each provider's own API.
STREAM_ROUTES = (("chat", "chat door: `POST /v1/chat/completions`, stream: true"),
                 ("resp", "pass-through: `POST /openai/v1/responses`"),
                 ("msgs", "pass-through: `POST /anthropic/v1/messages`"))
TTFB_TARGET_US = 100


def stream_table(runs):
    """The streamed answers of the same size, from the rounds STREAM_ROUTE_daemon_C_n and
    STREAM_ROUTE_direct_C_n: per route, the daemon's CPU per request against the chat door's
    (medians of the per-round ratios, 64 clients where there are such runs) and the time to
    the first byte of the body at one client, through the daemon and direct."""
    sizes = runs.get("stream_sizes", {})
    rounds = len([n for n in runs if n.startswith("stream_chat_daemon_1_")])
    print(f"Streamed pass-through: answers of {sizes.get('chat', '?')} B (chat chunks), "
          f"{sizes.get('resp', '?')} B (Responses events) and {sizes.get('msgs', '?')} B "
          f"(Messages events), through the HTTP door on the UNIX socket and from the direct "
          f"client, in alternation; {rounds} round{'s' if rounds != 1 else ''}, medians over "
          "the rounds, the ratios and differences medians of the per-round ones. Targets: "
          "the daemon's CPU per request no more than the chat door's, and the time to the "
          f"first byte within {TTFB_TARGET_US} µs of the direct client's.")
    print()
    print("| Route | Daemon CPU per request: 64 clients; 1 client | Against the chat door's "
          "| TTFB p50, 1 client: daemon; direct | Difference | Target | Met |")
    print("|---|---|---|---|---|---|---|")
    for route, label in STREAM_ROUTES:
        d1, x1 = f"stream_{route}_daemon_1", f"stream_{route}_direct_1"
        d64, x64 = f"stream_{route}_daemon_64", f"stream_{route}_direct_64"
        cpu64 = median_of_rounds(runs, d64, "cpu_us_per_req")
        cpu1 = median_of_rounds(runs, d1, "cpu_us_per_req")
        if route == "chat":
            ratio, against, cpu_met = None, "(the reference)", None
        else:
            c = 64 if cpu64 is not None else 1
            ratio = median_of_pairs(runs, f"stream_{route}_daemon_{c}",
                                    f"stream_chat_daemon_{c}", "cpu_us_per_req",
                                    lambda route_cpu, chat_cpu: route_cpu / chat_cpu)
            chat = median_of_rounds(runs, f"stream_chat_daemon_{c}", "cpu_us_per_req")
            against = f"{fmt(ratio, '×', 2)} ({c} clients; chat door {fmt(chat, ' µs')})"
            cpu_met = verdict(ratio, 1.0)
        a = median_of_rounds(runs, d1, "ttfb_p50_us")
        b = median_of_rounds(runs, x1, "ttfb_p50_us")
        over = median_of_pairs(runs, d1, x1, "ttfb_p50_us",
                               lambda through, direct: through - direct)
        ttfb_met = verdict(over, TTFB_TARGET_US)
        target = f"TTFB ≤ +{TTFB_TARGET_US} µs"
        met = ttfb_met
        if cpu_met is not None:
            target = f"CPU ≤ 1.00× the chat door's; {target}"
            met = f"CPU {cpu_met}; TTFB {ttfb_met}"
        print(f"| {label}{rounds_errors_note(runs, d1, x1, d64, x64)} | "
              f"{fmt(cpu64, ' µs')}; {fmt(cpu1, ' µs')} | {against} | "
              f"{fmt(a, ' µs')}; {fmt(b, ' µs')} | {fmt_signed(over, ' µs')} | {target} | "
              f"{met} |")
    print()


def main():
    raw, dat, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    quick = mode == "quick"
    runs = parse(raw)
    rows = []

    def row(name, daemon, direct, result, target, met):
        rows.append(f"| {name} | {daemon} | {direct} | {result} | {target} | {met} |")

    def table(first_column):
        print(f"| {first_column} | Daemon | Direct | Result | Target | Met |")
        print("|---|---|---|---|---|---|")
        print("\n".join(rows))

    if mode == "counts":
        count_rows(runs, row)
        table("Count")
        return
    if mode == "stream":
        stream_table(runs)
        return
    if mode == "door":
        door_rows(runs, row)
        table("Scenario")
        return

    # Latency at one client and throughput / CPU at 64 clients, TLS row and plain row: medians
    # over the alternating rounds.
    for row_name, label in (("openai", "openai (TLS, HTTP/2)"),
                            ("ollama", "ollama (plain HTTP/1.1)")):
        d1, x1 = f"key_{row_name}_daemon_1", f"key_{row_name}_direct_1"
        d64, x64 = f"key_{row_name}_daemon_64", f"key_{row_name}_direct_64"
        bad = [n for n in runs if n.rsplit("_", 1)[0] in (d1, x1, d64, x64) and
               (runs[n].get("errors", "0") != "0" or runs[n].get("timed_out", "0") != "0")]
        note = f" (errors in {', '.join(bad)})" if bad else ""
        a, b = median_of_rounds(runs, d1, "p50_us"), median_of_rounds(runs, x1, "p50_us")
        over = median_of_pairs(runs, d1, x1, "p50_us", lambda d, x: d - x)
        # What the daemon adds beyond the local exchange itself (the framing-only floor).
        floor = num(runs, "floor_1", "p50_us")
        above = over - floor if over is not None and floor is not None else None
        row(f"Latency p50, 1 client, {label}{note}", fmt(a, " µs"), fmt(b, " µs"),
            f"+{fmt(over, ' µs')}; {fmt_signed(above, ' µs')} above the framing-only floor",
            "≤ +12 µs above the floor", verdict(above, 12))
        a, b = median_of_rounds(runs, d64, "rps"), median_of_rounds(runs, x64, "rps")
        ratio = median_of_pairs(runs, d64, x64, "rps", lambda d, x: d / x)
        row(f"Throughput, 64 clients, {label}", fmt(a, " req/s", 0), fmt(b, " req/s", 0),
            f"{fmt(ratio, '×', 2)}", "≥ 0.8×", verdict(ratio, 0.8, False))
        a = median_of_rounds(runs, d64, "cpu_us_per_req")
        b = median_of_rounds(runs, x64, "cpu_us_per_req")
        ratio = median_of_pairs(runs, d64, x64, "cpu_us_per_req", lambda d, x: d / x)
        row(f"CPU per request, 64 clients, {label}", fmt(a, " µs"), fmt(b, " µs"),
            fmt(ratio, "×", 2), "≤ 1.4×", verdict(ratio, 1.4))

    # The HTTP door against the framed door on one daemon, and log mode against the detached
    # daemon: the same chat, in alternation.
    door_rows(runs, row)

    # A streamed answer: time to the first byte of the body, through the HTTP door and direct.
    d, x = "stream_chat_daemon_1", "stream_chat_direct_1"
    a, b = median_of_rounds(runs, d, "ttfb_p50_us"), median_of_rounds(runs, x, "ttfb_p50_us")
    over = median_of_pairs(runs, d, x, "ttfb_p50_us", lambda through, direct: through - direct)
    end_d, end_x = median_of_rounds(runs, d, "p50_us"), median_of_rounds(runs, x, "p50_us")
    row(f"Streamed answer (HTTP door, stream: true): time to first byte p50, 1 client, openai"
        f"{rounds_errors_note(runs, d, x)}", fmt(a, " µs"), fmt(b, " µs"),
        f"{fmt_signed(over, ' µs')} (to the end: {fmt(end_d, ' µs')} and {fmt(end_x, ' µs')})",
        "≤ +100 µs", verdict(over, 100))

    compared_rows(runs, row, "Log mode (-g, audit lines to a file) vs detached, framed chat "
                  "(openai)", "log_logmode", "log mode", "log_detached", "detached", 1.1)
    lines, sent = num(runs, "log_audit", "lines"), num(runs, "log_audit", "requests")
    size = num(runs, "log_audit", "bytes")
    if lines is not None and sent is not None:
        row("Log mode: audit lines in the file", f"{lines:,.0f} for {sent:,.0f} chat requests",
            "—", f"{fmt(size / lines if size and lines else None, ' B', 0)} per line",
            "one per request", "met" if lines == sent else "**not met**")
    census = runs.get("census_rounds", {})
    compared_rows(runs, row, "--audit-peer vs without, log mode, HTTP door over TCP (openai; "
                  f"{census.get('processes', '?')} processes of the user, "
                  f"{census.get('descriptors', '?')} descriptors)", "peer_on", "with",
                  "peer_off", "without", None)

    a, b = num(runs, "floor_1", "p50_us"), num(runs, "floor_64", "rps")
    row("Client exchange alone: framing-only server, no provider (1 client p50; 64 clients)"
        f"{errors_note(runs, 'floor_1', 'floor_64')}", f"{fmt(a, ' µs')}; {fmt(b, ' req/s', 0)}",
        "—", "the floor under the daemon's overhead", "—", "—")

    count_rows(runs, row)

    if "in_flight_daemon" in runs:
        ok = int(runs["in_flight_daemon"]["ok"])
        peak = num(runs, "in_flight_daemon", "peak_rss_kb")
        before = num(runs, "in_flight_daemon", "rss_before_kb")
        longest = num(runs, "in_flight_daemon", "max_us")
        peak_mib = peak / 1024 if peak else None
        per_conn = (peak - before) / 1000 if peak and before else None
        row(f"1000 clients in flight (slow answer){errors_note(runs, 'in_flight_daemon')}",
            f"{ok}/1000 answered, the last after {fmt(longest / 1e6 if longest else None, ' s', 2)}",
            "—", f"peak RSS {fmt(peak_mib, ' MiB')}, {fmt(per_conn, ' KiB')} per connection",
            "≤ 64 MiB", verdict(peak_mib, 64) if ok == 1000 else "**not met**")

    body_sizes = {"big_request": 10 * MIB, "pass_through": 50 * MIB}
    for key, label, target, limit in (
            ("big_request", "10 MiB request relayed (openai)", "—", None),
            ("pass_through", "50 MiB response passed through (own service)",
             "growth ≤ 1.2× body (2.2× if copied)", 1.2)):
        d, x = f"{key}_daemon", f"{key}_direct"
        size = body_sizes[key]
        mbs_d = size / MIB / (num(runs, d, "p50_us") / 1e6) if num(runs, d, "p50_us") else None
        mbs_x = size / MIB / (num(runs, x, "p50_us") / 1e6) if num(runs, x, "p50_us") else None
        peak, before = num(runs, d, "peak_rss_kb"), num(runs, d, "rss_before_kb")
        growth = (peak - before) * 1024 / size if peak and before else None
        row(f"{label}{errors_note(runs, d, x)}", fmt(mbs_d, " MiB/s"), fmt(mbs_x, " MiB/s"),
            f"RSS growth {fmt(growth, '× body', 2)}", target,
            verdict(growth, limit) if limit else "—")

    for key, label in (("idle_start", "Idle RSS after start-up"),
                       ("idle_after", "Idle RSS after {n} requests")):
        rss = num(runs, key, "rss_kb")
        anon, file_ = num(runs, key, "anon_kb"), num(runs, key, "file_kb")
        n = runs.get(key, {}).get("requests")
        parts = (f"own memory {fmt(anon / 1024, ' MiB', 2)}, library pages "
                 f"{fmt(file_ / 1024, ' MiB', 2)}" if anon is not None and file_ is not None else "")
        row(label.format(n=f"{int(n):,}" if n else "?"),
            fmt(rss / 1024 if rss else None, " MiB", 2), "—", parts, "≤ 8 MiB",
            verdict(rss / 1024 if rss else None, 8))
    line = num(runs, "startup_foreground", "ready_line_ms_median")
    conn = num(runs, "startup_daemon", "connect_ms_median")
    ref_true = num(runs, "startup_foreground", "true_ms_median")
    ref_curl = num(runs, "startup_foreground", "libcurl_program_ms_median")
    row("Start-up to ready (median)", f"{fmt(line, ' ms', 2)} to the ready line (-g); "
        f"{fmt(conn, ' ms', 2)} to the first connection (detached)", "—",
        f"for comparison, run to exit: /bin/true {fmt(ref_true, ' ms', 2)}, a program that "
        f"only loads libcurl {fmt(ref_curl, ' ms', 2)}", "< 20 ms",
        verdict(max(v for v in (line, conn) if v is not None) if (line or conn) else None, 20))

    rounds = len([n for n in runs if n.startswith("key_openai_daemon_1_")])
    print(f"Latency, throughput and CPU rows: {rounds} round{'s' if rounds != 1 else ''}, "
          "daemon and direct client in "
          "alternation; the figures are medians over the rounds, the results medians of the "
          "per-round differences or ratios. The HTTP door and log mode rows alternate in the "
          "same way with the framed door and the detached daemon, the streamed answer with "
          "the direct client.")
    print()
    table("Scenario")
    print()
    stream_table(runs)

    # Latency against concurrency.
    print("| Clients | Daemon p50 | Daemon p99 | Daemon req/s | Direct p50 | Direct p99 | "
          "Direct req/s |")
    print("|---|---|---|---|---|---|---|")
    levels = sorted({int(k.rsplit("_", 1)[1]) for k in runs if k.startswith("sweep_")})
    with open(dat, "w") as out:
        out.write("# clients daemon_p50 daemon_p99 direct_p50 direct_p99 (microseconds)\n")
        for c in levels:
            d, x = f"sweep_daemon_{c}", f"sweep_direct_{c}"
            vals = [num(runs, d, "p50_us"), num(runs, d, "p99_us"), num(runs, x, "p50_us"),
                    num(runs, x, "p99_us")]
            out.write(f"{c} " + " ".join("NaN" if v is None else f"{v:.1f}" for v in vals) + "\n")
            print(f"| {c} | {fmt(vals[0], ' µs')} | {fmt(vals[1], ' µs')} | "
                  f"{fmt(num(runs, d, 'rps'), '', 0)} | {fmt(vals[2], ' µs')} | "
                  f"{fmt(vals[3], ' µs')} | {fmt(num(runs, x, 'rps'), '', 0)} |")
    if quick:
        print()
        print("(quick run: short measurements, fewer points)")


if __name__ == "__main__":
    main()
