"""What /proc tells of a program and all of its processes: memory, CPU time, libraries."""
import os

SERVER = 'tovrane-server'


def _stat_fields(pid):
    with open(f'/proc/{pid}/stat') as f:
        return f.read().rsplit(')', 1)[1].split()


def name_of(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return ''


def session(leader):
    """The processes of the session that `leader` started, the server excepted: a program started
    in a session of its own keeps every process it starts there, whichever parent each has."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            fields = _stat_fields(entry)
        except OSError:
            continue
        if int(fields[3]) == leader and fields[0] != 'Z' and name_of(entry) != SERVER:
            found.append(int(entry))
    return found


def memory_kib(pids):
    """PSS and USS in KiB, summed over the processes."""
    pss = uss = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/smaps_rollup') as f:
                for line in f:
                    key, _, rest = line.partition(':')
                    if key == 'Pss':
                        pss += int(rest.split()[0])
                    elif key in ('Private_Clean', 'Private_Dirty'):
                        uss += int(rest.split()[0])
        except OSError:
            pass
    return pss, uss


def cpu_ticks(pids):
    """utime + stime of each process, in clock ticks."""
    ticks = {}
    for pid in pids:
        try:
            fields = _stat_fields(pid)
        except OSError:
            continue
        ticks[pid] = int(fields[11]) + int(fields[12])
    return ticks


def cpu_seconds(before, after):
    """CPU time between two readings of cpu_ticks; a process that came between counts whole."""
    used = sum(t - before.get(pid, 0) for pid, t in after.items())
    return used / os.sysconf('SC_CLK_TCK')


def shared_objects(pid):
    """The number of distinct shared objects the process maps."""
    try:
        with open(f'/proc/{pid}/maps') as f:
            paths = {line.split()[-1] for line in f if '.so' in line.rsplit('/', 1)[-1]}
    except OSError:
        return 0
    return len(paths)


def mapping(library):
    """How many processes map a file whose name holds `library`."""
    count = 0
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/maps') as f:
                count += any(library in line for line in f)
        except OSError:
            pass
    return count


def x_server():
    """The display's Xvfb: a sibling of the session bus that this process runs under."""
    try:
        bus = int(_stat_fields(os.getpid())[1])
        outer = int(_stat_fields(bus)[1])
        with open(f'/proc/{outer}/task/{outer}/children') as f:
            siblings = [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return []
    return [p for p in siblings if name_of(p) == 'Xvfb']
