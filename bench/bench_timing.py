"""Timing shared by the benchmark scripts: commands run as whole processes, their wall time and the
processor time (user + system) they used, and the best of several rounds in which the commands take
turns, so that the machine's drift over the run falls on every side alike."""
import resource
import time


def timed(fn):
    """Wall time of fn and the processor time (user + system) of the child processes it ran."""
    def cpu():
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime
    start, start_cpu = time.perf_counter(), cpu()
    fn()
    return time.perf_counter() - start, cpu() - start_cpu


def best_alternating(runs, *fns):
    """The best wall and processor times of each function over `runs` rounds in which they run one
    after the other."""
    best = [(float("inf"), float("inf"))] * len(fns)
    for _ in range(runs):
        for i, fn in enumerate(fns):
            wall, cpu = timed(fn)
            best[i] = (min(best[i][0], wall), min(best[i][1], cpu))
    return best
