#!/usr/bin/env python3
"""How quiet the machine is, printed beside a benchmark's figures.

The ratio targets are judged on a quiet machine. On a shared virtual machine the host can
run some virtual CPUs slower than others, and two busy processes can slow each other even
when the guest sees idle CPUs; both move a benchmark's ratios by more than the targets'
margins. This check runs a fixed busy loop pinned to each CPU in turn, then on two CPUs at
once, and prints the speeds relative to the fastest single run. Bounded to a few seconds.

    python3 machine_check.py [label]
"""
import os
import statistics
import sys
import time

LOOP = 300_000  # about 20-40 ms of interpreter work
TOLERANCE = 0.85  # slower than this fraction of the fastest run: not quiet


def spin():
    t = time.perf_counter()
    x = 0
    for i in range(LOOP):
        x += i * i
    return time.perf_counter() - t


def pinned(cpu):
    os.sched_setaffinity(0, {cpu})
    return min(spin() for _ in range(3))


def side_by_side(a, b):
    """Seconds of the loop on CPU a while another process runs it on CPU b."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.sched_setaffinity(0, {b})
        os.write(w, b"x")
        spin()
        spin()
        os._exit(0)
    os.close(w)
    os.read(r, 1)  # the other loop has started
    os.close(r)
    os.sched_setaffinity(0, {a})
    took = spin()
    os.waitpid(pid, 0)
    return took


def main():
    label = sys.argv[1] if len(sys.argv) > 1 else "machine"
    allowed = sorted(os.sched_getaffinity(0))
    try:
        alone = {cpu: pinned(cpu) for cpu in allowed}
        fastest = min(alone.values())
        speed = {cpu: fastest / t for cpu, t in alone.items()}
        pair = []
        if len(allowed) >= 2:
            # The two fastest CPUs, so a slow CPU does not count twice.
            a, b = sorted(allowed, key=lambda c: alone[c])[:2]
            pair = [alone[a] / side_by_side(a, b) for _ in range(3)]
    finally:
        os.sched_setaffinity(0, set(allowed))
    slowest = min(speed.values())
    together = statistics.median(pair) if pair else 1.0
    quiet = slowest >= TOLERANCE and together >= TOLERANCE
    print(f"{label}: busy-loop speed per CPU relative to the fastest "
          f"{' '.join(f'{speed[c]:.2f}' for c in allowed)}; two at once on the two fastest CPUs "
          f"{together:.2f} of alone (load average {os.getloadavg()[0]:.2f}): "
          f"{'quiet' if quiet else f'NOT QUIET (a CPU or a pair below {TOLERANCE})'}")


if __name__ == "__main__":
    main()
