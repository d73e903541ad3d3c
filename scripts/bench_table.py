"""Turns the benchmark program's JSON results into the table of docs/benchmarks.md.

Per-call figures are CPU time per call (median of the repetitions), which a busy machine
distorts less than wall time; the lifetime figures are wall time, measured around each call."""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        # Medians of the repetitions where there are aggregates; single runs as they are.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).split("/")[0]
        rows[name] = b

    def ns(name, key="real_time"):
        b = rows.get(name)
        if b is None:
            return None
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        return b[key] * scale

    out = []
    out.append("| Measure | Figure | Goal |")
    out.append("|---|---|---|")
    base = ns("BM_PlainByteLoad", "cpu_time")
    out.append(f"| plain byte load (reference) | {base:.2f} ns | - |")
    for g in ("BM_TelvTempGet", "BM_TelvVoltGet", "BM_TelvFanCountGet"):
        v = ns(g, "cpu_time")
        out.append(f"| `{g[3:]}` (cached) | {v:.2f} ns ({v / base:.1f}x the byte load) | small factor of the byte load |")
    lib = ns("BM_TransferThroughLibrary", "cpu_time")
    host = ns("BM_TransferStraightToHost", "cpu_time")
    out.append(f"| one register transfer through the library (`TelvFanLimitGet`) | {lib:.1f} ns | - |")
    out.append(f"| the same request straight to the simulated host (`SimHost::Control`) | {host:.1f} ns | - |")
    out.append(f"| ratio library / host | {lib / host:.3f} | - |")
    inter = rows.get("BM_TransferInterleaved", {})
    out.append(f"| library cost per transfer above the host call, batches interleaved (median of 400 batch pairs) | {inter.get('extra_ns', 0):.1f} ns | < 50 ns |")
    out.append(f"| ratio library / host, batches interleaved (median of 400 batch pairs) | {inter.get('ratio', 0):.3f} | - |")
    out.append(f"| `TelvInit` of one chip, first in force (27 transfers, sampler start), real clock | {ns('BM_TelvInitFirstChip') / 1e3:.1f} us | - |")
    out.append(f"| last `TelvDeInit` (sampler cut short and joined, device closed), real clock | {ns('BM_TelvDeInitLast') / 1e3:.1f} us | < 5 ms |")
    st = rows.get("BM_StatusPolling4Threads", {})
    out.append(f"| status polling, 4 threads for 2 s: calls per second | {st.get('calls_per_s', 0):,.0f} | - |")
    out.append(f"| status polling: bus requests per second | {st.get('requests_per_s', 0):.1f} | - |")
    out.append(f"| status polling: refreshes (register pairs) per chip in 2 s | {st.get('refreshes_per_chip', 0):.1f} (2 s = {st.get('windows_in_run', 0):.2f} windows) | <= 1 per window |")
    out.append(f"| status polling: two refreshes of one chip in one window | {st.get('double_refreshes', 0):.0f} | 0 |")
    out.append(f"| status polling: shortest time between two refreshes of one chip (request ticks, which lag the caller's tick by a few ms) | {st.get('shortest_refresh_gap_ms', 0):.0f} ms | about 402 ms |")
    idle = rows.get("BM_IdleSampler", {})
    out.append(f"| idle sampler (no chip active): requests per second | {idle.get('requests_per_s', 0):.2f} | 0 |")
    out.append(f"| idle sampler: wake-ups per second | {idle.get('wakeups_per_s', 0):.2f} | <= 1 |")
    ctx = data.get("context", {})
    print(f"\nHost: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, "
          f"build {ctx.get('library_build_type')} benchmark library, {ctx.get('date')}\n")
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
