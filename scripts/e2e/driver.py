#!/usr/bin/env python3
"""Times korvane-swe end to end against a loopback chat-completions server.

The server is Python's http.server with Nagle left on, so each answer's head and body leave as
two writes, as many small servers do. Every answer but the last asks for one `exec_command` of
`echo hello`; the last is a plain text. The server stamps each request when its body has been
read and samples the client's RSS and its own CPU time (its threads, not its children) from
/proc at that moment.

Printed: process start -> first request for korvane-swe (one build, or two: before and after)
and for a minimal C client, alternating; the gaps between requests (median, best, worst) for
tool turns 1-50 and 150-200 beside `bash -l -c 'echo hello'` alone; the program's own CPU per
turn in those windows, which scheduling on a busy machine does not move as it moves the gaps;
RSS at those turns and the peak from wait4. With --end-turns, instead: the time from the last
answer's request to the program's exit after runs of that many tool turns, which holds the run's
end (its processes ended, the patch taken, the result written) and shows whether it grows with
the commands the run ran.

Called by scripts/e2e_bench.sh, which builds what it needs and sets up the database and the
repository.
"""

import argparse
import http.server
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

COMMAND = "echo hello"


def chunk(obj):
    return "data: " + json.dumps(obj, separators=(",", ":")) + "\n\n"


def tool_call_answer(turn):
    call_id = "call_%d" % turn
    args = json.dumps({"cmd": COMMAND})
    first = {"id": "chatcmpl-%d" % turn, "object": "chat.completion.chunk",
             "choices": [{"index": 0, "delta": {"role": "assistant", "tool_calls": [
                 {"index": 0, "id": call_id, "type": "function",
                  "function": {"name": "exec_command", "arguments": args}}]},
                 "finish_reason": None}]}
    last = {"id": "chatcmpl-%d" % turn, "object": "chat.completion.chunk",
            "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}],
            "usage": {"prompt_tokens": 100, "completion_tokens": 10, "total_tokens": 110}}
    return (chunk(first) + chunk(last) + "data: [DONE]\n\n").encode()


def final_answer():
    first = {"id": "chatcmpl-final", "object": "chat.completion.chunk",
             "choices": [{"index": 0, "delta": {"role": "assistant", "content": "done"},
                          "finish_reason": None}]}
    last = {"id": "chatcmpl-final", "object": "chat.completion.chunk",
            "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 100, "completion_tokens": 1, "total_tokens": 101}}
    return (chunk(first) + chunk(last) + "data: [DONE]\n\n").encode()


def long_answer(total_bytes, piece_bytes):
    """A plain-text answer of total_bytes in pieces of piece_bytes: one event per piece."""
    pattern = "The quick brown fox jumps over the lazy dog; 0123456789.\n"
    piece = (pattern * (piece_bytes // len(pattern) + 1))[:piece_bytes]
    event = chunk({"id": "chatcmpl-long", "object": "chat.completion.chunk",
                   "choices": [{"index": 0, "delta": {"content": piece},
                                "finish_reason": None}]}).encode()
    count, rest = divmod(total_bytes, piece_bytes)
    parts = [event] * count
    if rest:
        parts.append(chunk({"id": "chatcmpl-long", "object": "chat.completion.chunk",
                            "choices": [{"index": 0, "delta": {"content": piece[:rest]},
                                         "finish_reason": None}]}).encode())
    last = {"id": "chatcmpl-long", "object": "chat.completion.chunk",
            "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 100, "completion_tokens": 1, "total_tokens": 101}}
    parts.append((chunk(last) + "data: [DONE]\n\n").encode())
    text = piece * count + piece[:rest]
    return b"".join(parts), text


def proc_status_kb(pid):
    """VmRSS and VmHWM of pid in KiB, or (None, None) once it is gone."""
    rss = hwm = None
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def proc_cpu_ns(pid):
    """User + system time of pid's threads so far (not its children), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            # The command name may hold spaces: the fields are counted after its closing ')'.
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    utime, stime = int(fields[11]), int(fields[12])
    return (utime + stime) * 10**9 // CLOCK_TICKS


class Run:
    """What the server saw of one client process."""

    def __init__(self, turns, last_answer=None):
        self.turns = turns
        self.last_answer = last_answer
        self.pid = None
        self.arrivals = []  # monotonic ns, one per request
        self.exited = None  # monotonic ns, once wait4 returned
        self.rss_kb = []
        self.hwm_kb = []
        self.cpu_ns = []
        self.body_sizes = []
        self.first_body = None
        self.problems = []
        self.lock = threading.Lock()

    def answer(self, body):
        """Records one request and returns the answer's body."""
        stamp = time.monotonic_ns()
        with self.lock:
            n = len(self.arrivals) + 1
            self.arrivals.append(stamp)
            rss, hwm = proc_status_kb(self.pid) if self.pid else (None, None)
            self.rss_kb.append(rss)
            self.hwm_kb.append(hwm)
            self.cpu_ns.append(proc_cpu_ns(self.pid) if self.pid else None)
            self.body_sizes.append(len(body))
            if self.first_body is None:
                self.first_body = body
            self.check(n, body)
            if n <= self.turns:
                return tool_call_answer(n)
            return self.last_answer if self.last_answer is not None else final_answer()

    def check(self, n, body):
        # Each request must be the next turn: a retry or a lost tool result would skew the gaps.
        if n == 1 or self.turns == 0:
            return
        try:
            messages = json.loads(body)["messages"]
            last = messages[-1]
            if last.get("role") != "tool" or last.get("tool_call_id") != "call_%d" % (n - 1):
                self.problems.append("request %d: last message is not the result of call_%d"
                                     % (n, n - 1))
            elif "hello" not in json.dumps(last.get("content")):
                self.problems.append("request %d: the tool result lacks the command's output" % n)
        except (ValueError, KeyError, IndexError, TypeError) as e:
            self.problems.append("request %d: unreadable body (%s)" % (n, e))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    run = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Nagle stays on, as in http.server by default; set it explicitly so nothing changes it.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        body = self.read_body()
        run = self.server.run
        payload = run.answer(body) if run is not None else final_answer()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()  # the head goes out as one write ...
        self.wfile.write(payload)  # ... and the body as another


def run_process(server, argv, turns, stdin_bytes, env, timeout_s, last_answer=None,
                outputs=None):
    """Starts argv and lets the server answer it; returns (run, start ns, peak RSS KiB)."""
    run = Run(turns, last_answer)
    server.run = run
    with tempfile.TemporaryFile() as err:
        start = time.monotonic_ns()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                env=env, start_new_session=True)
        with run.lock:
            run.pid = proc.pid
        result = {}

        def finish():
            try:
                proc.stdin.write(stdin_bytes)
                proc.stdin.close()
            except BrokenPipeError:
                pass  # it ended without reading its input; its status tells why
            result["out"] = proc.stdout.read()
            # wait4 rather than wait: it gives the peak RSS as well.
            _, result["status"], result["usage"] = os.wait4(proc.pid, 0)
            run.exited = time.monotonic_ns()
            proc.returncode = os.waitstatus_to_exitcode(result["status"])

        waiter = threading.Thread(target=finish)
        waiter.start()
        waiter.join(timeout_s)
        if waiter.is_alive():
            os.killpg(proc.pid, signal.SIGKILL)
            waiter.join()
            raise SystemExit("%s did not finish within %d s" % (argv[0], timeout_s))
        server.run = None
        if outputs is not None:
            outputs.append(result["out"])
        if proc.returncode != 0:
            err.seek(0)
            sys.stderr.write(err.read().decode(errors="replace"))
            raise SystemExit("%s exited with %d" % (argv[0], proc.returncode))
    return run, start, result["usage"].ru_maxrss


def ms(ns):
    return ns / 1e6


def gap_stats(run, first_turn, last_turn):
    """Median, best and worst gap (ms) of the tool turns first..last (turn t: request t -> t+1)."""
    gaps = [run.arrivals[t] - run.arrivals[t - 1] for t in range(first_turn, last_turn + 1)]
    return ms(statistics.median(gaps)), ms(min(gaps)), ms(max(gaps))


def command_alone(repo, env, n):
    times = []
    for _ in range(n):
        t0 = time.monotonic_ns()
        # A session of its own, as the programs measured get: with the scheduler's autogroups,
        # the session decides how much of a loaded machine a process is given.
        subprocess.run(["bash", "-l", "-c", COMMAND], cwd=repo, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                       start_new_session=True)
        times.append(time.monotonic_ns() - t0)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True, action="append",
                    help="the program; give it twice (before, after) to compare in one run")
    ap.add_argument("--client", required=True, help="the compiled minimal client")
    ap.add_argument("--repo", required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--work", required=True, help="directory for the client's body file")
    ap.add_argument("--starts", type=int, default=10, help="start-up samples of each program")
    ap.add_argument("--turns", type=int, nargs="+", default=[50, 200])
    ap.add_argument("--command-samples", type=int, default=50)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--answer-mb", type=int, default=0,
                    help="instead of the above: one run whose answer is this many MiB of text")
    ap.add_argument("--answer-piece", type=int, default=4096, help="bytes of text per event")
    ap.add_argument("--own-peak", help="the compiled own_peak launcher, for --answer-mb's peaks")
    ap.add_argument("--end-turns", type=int, nargs="+",
                    help="instead of the above: the last answer's request -> exit after runs of "
                    "these many tool turns")
    ap.add_argument("--end-rounds", type=int, default=7, help="runs of each program per count")
    args = ap.parse_args()
    programs = args.korvane
    # Named by file name where that tells them apart, else by position.
    names = [os.path.basename(p) for p in programs]
    if len(set(names)) != len(names):
        names = ["%d: %s" % (i + 1, p) for i, p in enumerate(programs)]

    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = "http://127.0.0.1:%d/v1" % port
    subprocess.run(["sqlite3", args.db, "UPDATE providers SET base_url = '%s'" % base_url],
                   check=True)

    env = dict(os.environ)
    env.update(KORVANE_DB_PATH=args.db, KORVANE_BENCH_PROVIDER_TYPE="openai",
               KORVANE_BENCH_MODEL="e2e-model", SHELL="/bin/bash")
    env.pop("KORVANE_BENCH_VERBOSE", None)
    task = json.dumps({"instance_id": "e2e-1", "repo_path": args.repo,
                       "prompt": "Run `echo hello` until told to stop."}).encode()
    load_before = os.getloadavg()
    if args.answer_mb:
        long_text_run(server, names, programs, task, env, args)
        return
    if args.end_turns:
        end_of_runs(server, names, programs, task, env, args)
        return

    # The command alone is sampled before, between and after the runs, so that its numbers see
    # the same load as the gaps they are set beside.
    per_batch = max(1, args.command_samples // (len(args.turns) * len(programs) + 1))
    cmd_times = command_alone(args.repo, env, per_batch)

    # Start-up: each program and the C client in turn, so that all see the same load.
    body_file = os.path.join(args.work, "first-body.json")
    starts = {name: [] for name in names}
    client_starts = []
    for i in range(args.starts):
        for name, program in zip(names, programs):
            run, start, _ = run_process(server, [program], 0, task, env, args.timeout)
            starts[name].append(run.arrivals[0] - start)
            if not os.path.exists(body_file):
                with open(body_file, "wb") as f:
                    f.write(run.first_body)
        run, start, _ = run_process(server, [args.client, str(port), body_file], 0, b"", env,
                                    args.timeout)
        client_starts.append(run.arrivals[0] - start)

    runs = []  # (program name, turns, run, peak RSS KiB)
    problems = []
    for turns in args.turns:
        for name, program in zip(names, programs):
            run, _, peak = run_process(server, [program], turns, task, env, args.timeout)
            problems += turn_run_problems(name, turns, run)
            runs.append((name, turns, run, peak))
            cmd_times += command_alone(args.repo, env, per_batch)
    load_after = os.getloadavg()
    server.shutdown()

    print("korvane-swe end to end")
    print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f; %d cores"
          % (*load_before, *load_after, os.cpu_count()))
    print()
    print("process start -> first request at the server (ms, %d starts each, alternating)"
          % args.starts)
    print("  %-44s %8s %8s %8s %10s" % ("", "median", "best", "worst", "median-C"))
    client_median = statistics.median(client_starts)
    print("  %-44s %8.2f %8.2f %8.2f" % ("minimal C client", ms(client_median),
                                         ms(min(client_starts)), ms(max(client_starts))))
    for name in names:
        xs = starts[name]
        print("  %-44s %8.2f %8.2f %8.2f %10.2f"
              % (name, ms(statistics.median(xs)), ms(min(xs)), ms(max(xs)),
                 ms(statistics.median(xs) - client_median)))
    print("  (target: median-C <= 10)")
    print()
    cmd_median = ms(statistics.median(cmd_times))
    print("gap between two requests of a tool turn (ms)")
    print("  %-44s %8s %8s %8s %10s" % ("", "median", "best", "worst", "median-cmd"))
    print("  %-44s %8.2f %8.2f %8.2f" % ("bash -l -c 'echo hello' alone (%d)" % len(cmd_times),
                                         cmd_median, ms(min(cmd_times)), ms(max(cmd_times))))
    windows = []
    for name, turns, run, _ in runs:
        spans = [(1, min(50, turns))]
        if turns >= 200:
            spans.append((turns - 50, turns))
        for a, b in spans:
            label = "%s, %d-turn run, turns %d-%d" % (name, turns, a, b)
            windows.append((label, run, a, b))
            med, best, worst = gap_stats(run, a, b)
            print("  %-44s %8.2f %8.2f %8.2f %10.2f" % (label, med, best, worst,
                                                        med - cmd_median))
    print()
    print("CPU of korvane-swe itself per tool turn (ms; its threads, not the command)")
    for label, run, a, b in windows:
        c0, c1 = run.cpu_ns[a - 1], run.cpu_ns[b]
        if c0 is None or c1 is None:
            print("  %-44s CPU not readable" % label)
            continue
        # Ticks of 1/CLK_TCK s: over 50 turns the figure is exact to 1/(50 CLK_TCK) s a turn.
        print("  %-44s %8.2f" % (label, ms(c1 - c0) / (b - a + 1)))
    print()
    print("RSS of korvane-swe when a request arrives (MiB) and growth per turn")
    print("  %-44s %8s %8s %10s %12s" % ("", "first", "last", "KiB/turn", "body B/turn"))
    for label, run, a, b in windows:
        # Request t+1 is sent after turn t; request a is the one before turn a's command.
        r0, r1 = run.rss_kb[a - 1], run.rss_kb[b]
        s0, s1 = run.body_sizes[a - 1], run.body_sizes[b]
        if r0 is None or r1 is None:
            print("  %-44s RSS not readable" % label)
            continue
        print("  %-44s %8.2f %8.2f %10.2f %12.0f"
              % (label, r0 / 1024, r1 / 1024, (r1 - r0) / (b - a + 1), (s1 - s0) / (b - a + 1)))
    for name, turns, run, peak in runs:
        hwm = run.hwm_kb[-1]
        # wait4's peak also covers the children the program reaped (their peak includes the
        # memory they shared with it until exec); VmHWM is the program's own.
        print("  %-44s VmHWM %s MiB at the last request; wait4 peak %.2f MiB"
              % ("%s, %d-turn run" % (name, turns), "%.2f" % (hwm / 1024) if hwm else "?",
                 peak / 1024))
    exit_on_problems(problems)


def turn_run_problems(name, turns, run):
    label = "%s, %d-turn run" % (name, turns)
    problems = ["%s: %s" % (label, p) for p in run.problems]
    if len(run.arrivals) != turns + 1:
        problems.insert(0, "%s: %d requests, expected %d" % (label, len(run.arrivals), turns + 1))
    return problems


def exit_on_problems(problems):
    if problems:
        print()
        print("PROBLEMS (the numbers above are not a clean run):")
        for p in problems:
            print("  " + p)
        sys.exit(1)


def end_of_runs(server, names, programs, task, env, args):
    """The last answer's request -> exit, after runs of each of --end-turns tool turns."""
    ends = {}
    wholes = {}
    problems = []
    load_before = os.getloadavg()
    for i in range(args.end_rounds):
        for turns in args.end_turns:
            # Every program in each round, in turn, the order reversed every other round: the
            # load changes as much for one as for the other.
            order = list(zip(names, programs))
            if i % 2:
                order.reverse()
            for name, program in order:
                run, start, _ = run_process(server, [program], turns, task, env, args.timeout)
                problems += turn_run_problems(name, turns, run)
                ends.setdefault((name, turns), []).append(run.exited - run.arrivals[-1])
                wholes.setdefault((name, turns), []).append(run.exited - start)
    load_after = os.getloadavg()
    server.shutdown()
    print("korvane-swe: the last answer's request -> exit, and the whole run's median (ms; %d runs "
          "of each, alternating)" % args.end_rounds)
    print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f; %d cores"
          % (*load_before, *load_after, os.cpu_count()))
    print("  %-44s %6s %8s %8s %8s %12s" % ("", "turns", "median", "best", "worst",
                                             "whole run"))
    for name in names:
        for turns in args.end_turns:
            xs = ends[(name, turns)]
            print("  %-44s %6d %8.2f %8.2f %8.2f %12.2f"
                  % (name, turns, ms(statistics.median(xs)), ms(min(xs)), ms(max(xs)),
                     ms(statistics.median(wholes[(name, turns)]))))
    exit_on_problems(problems)


def long_text_run(server, names, programs, task, env, args):
    """Peak memory of a run whose one answer is a long text, beside the text's size."""
    payload, text = long_answer(args.answer_mb << 20, args.answer_piece)
    print("korvane-swe answering with %d MiB of text in %d-byte pieces (%d events, %.1f MiB on "
          "the wire); load %.2f" % (args.answer_mb, args.answer_piece,
                                     -(-(args.answer_mb << 20) // args.answer_piece) + 1,
                                     len(payload) / 2**20, os.getloadavg()[0]))
    print("  %-44s %10s %10s %12s" % ("", "seconds", "peak MiB", "peak / text"))
    failed = False
    for name, program in zip(names, programs):
        outputs = []
        t0 = time.monotonic_ns()
        # The peak comes from a launcher's child: wait4 on a child of this driver would count
        # the driver's own pages, copied before exec, which grow from one program to the next.
        peak_file = os.path.join(args.work, "own-peak")
        argv = [args.own_peak, peak_file, program] if args.own_peak else [program]
        _, _, peak = run_process(server, argv, 0, task, env, args.timeout, payload, outputs)
        if args.own_peak:
            with open(peak_file) as f:
                peak = int(f.read())
        seconds = (time.monotonic_ns() - t0) / 1e9
        final_text = json.loads(outputs[0]).get("final_text")
        if final_text != text:
            print("  %-44s final_text differs from the streamed text" % name)
            failed = True
            continue
        print("  %-44s %10.2f %10.1f %12.2f" % (name, seconds, peak / 1024,
                                               peak * 1024 / len(text)))
    server.shutdown()
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
