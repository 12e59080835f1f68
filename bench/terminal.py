"""Programs in an 80 x 25 pseudo-terminal, the pictures their output makes,
and the fewest bytes a terminal needs to show those pictures.

- `Session` starts a program in a pseudo-terminal, sends keys and reads what
  it writes, split into frames (a frame ends when the program falls silent for
  `GAP_S`; a picture is complete when it stays silent for `QUIET_S`).
- `launch_first_picture` times a program's first picture through the C
  launcher `qav_launch` (posix_spawn), without this interpreter's fork.
- `Replay` feeds the bytes into a terminal emulator (pyte, with REP and an
  exact SGR model added) and reads back every cell: character, colours, bold,
  underline, and the cursor.
- `floor_bytes` is a greedy painter of one picture over another: the changed
  cells' text, the cheapest cursor move to each run of changed cells (or the
  unchanged cells between them written again, when that is shorter), one SGR
  sequence per change of the colours a cell needs (a blank needs only its
  background), erase to the end of the line and erase-characters with the
  current background where terminfo says the terminal has them, and REP
  (after a single-byte character) where allowed. It is the yardstick for a
  frame: what a careful renderer could send, not a proof that nothing
  shorter exists.
"""
import curses
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import time

import pyte

ROWS, COLS = 25, 80
GAP_S = 0.2     # silence that ends one frame
QUIET_S = 0.4   # silence that ends a picture (the program waits for a key)


# ---------------------------------------------------------------------------
# Sessions

class Frame:
    def __init__(self):
        self.data = b""
        self.first = None   # time.monotonic() of its first and last byte
        self.last = None
        self.last_wall = None  # time.time() of its last byte
        self.picture = None
        self.cursor = None     # (row, column, hidden) as the picture shows it
        self.end_pos = None    # where the terminal's cursor is, and its colours
        self.end_attr = None


class Session:
    """One program in a pseudo-terminal of ROWS x COLS."""

    def __init__(self, argv, env, cwd="/"):
        self.start_wall = time.time()
        self.start = time.monotonic()
        pid, fd = os.forkpty()
        if pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.target = pid  # the program itself, when pid is a tracer
        self.replay = Replay(env.get("TERM", "xterm"))
        self.frames = []
        self.ended = False

    def follow_child(self, program, limit=10.0):
        """Makes the child of the started process (a tracer's tracee) that
        runs program the one that is watched and ended. (A tracer may fork
        probes of its own first.)"""
        deadline = time.monotonic() + limit
        name = os.path.basename(program)
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                    children = f.read().split()
            except OSError:
                children = []
            for child in children:
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        command = f.read().split(b"\0")[0].decode(errors="replace")
                except OSError:
                    continue
                if os.path.basename(command) == name:
                    self.target = int(child)
                    return
            time.sleep(0.005)
        raise RuntimeError("the traced program did not start")

    def send(self, keys):
        """Writes keys to the program; returns time.monotonic() just before."""
        now = time.monotonic()
        os.write(self.fd, keys)
        return now

    def read_picture(self, expect=None, quiet=QUIET_S, limit=15.0):
        """Frames read until the program stays silent for `quiet` seconds
        (after the screen shows `expect`, a text or a tuple of texts of which
        one must appear, when given). Each frame gets the picture it leaves."""
        frames = []
        frame = Frame()
        deadline = time.monotonic() + limit
        texts = (expect,) if isinstance(expect, str) else expect
        shown = lambda: texts is None or any(t in self.replay.text() for t in texts)  # noqa: E731
        while time.monotonic() < deadline:
            waiting_for_text = not shown()
            timeout = GAP_S if frame.data else quiet
            if waiting_for_text and not frame.data:
                timeout = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                if frame.data:
                    self._close_frame(frame, frames)
                    frame = Frame()
                    continue
                if not waiting_for_text:
                    break
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
                break
            now = time.monotonic()
            if frame.first is None:
                frame.first = now
            frame.last = now
            frame.last_wall = time.time()
            frame.data += chunk
            self.replay.feed(chunk)
        if frame.data:
            self._close_frame(frame, frames)
        if not shown():
            raise RuntimeError("the screen never showed %r:\n%s" % (expect, self.replay.text()))
        self.frames += frames
        return frames

    def _close_frame(self, frame, frames):
        frame.picture = self.replay.picture()
        frame.cursor = self.replay.cursor()
        frame.end_pos, frame.end_attr = self.replay.state()
        frames.append(frame)

    def end(self):
        """Ends the program (SIGTERM, then SIGKILL) and returns its rusage."""
        try:
            os.kill(self.target, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 5
        usage = None
        while time.monotonic() < deadline:
            done, _, usage = os.wait4(self.pid, os.WNOHANG)
            if done:
                break
            try:
                if select.select([self.fd], [], [], 0.05)[0]:
                    os.read(self.fd, 65536)
            except OSError:
                pass
        else:
            for pid in {self.target, self.pid}:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            _, _, usage = os.wait4(self.pid, 0)
        os.close(self.fd)
        return usage

    def status_field(self, name):
        with open(f"/proc/{self.target}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        return None

    def cpu_ms(self):
        with open(f"/proc/{self.target}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def launch_first_picture(launcher, argv, env, cwd="/", expect=None, quiet=QUIET_S, limit=15.0):
    """Starts argv in a pseudo-terminal through the C launcher (qav_launch)
    and times its first picture: returns the milliseconds from just before
    the launcher's posix_spawn to the last byte before the program stayed
    silent for `quiet` seconds, and the bytes. The launcher is started and its
    pseudo-terminal made before its clock starts, so neither that nor this
    interpreter's own fork is in the time."""
    out = subprocess.run([launcher, str(int(quiet * 1000)), str(int(limit * 1000)), cwd] + list(argv),
                         env=env, check=True, capture_output=True).stdout
    data, last_ns, at = b"", None, 0
    while at < len(out):
        end = out.index(b"\n", at)
        ns, length = (int(v) for v in out[at:end].split())
        data += out[end + 1:end + 1 + length]
        last_ns, at = ns, end + 1 + length
    replay = Replay(env.get("TERM", "xterm"))
    replay.feed(data)
    texts = (expect,) if isinstance(expect, str) else expect
    if last_ns is None or texts and not any(t in replay.text() for t in texts):
        raise RuntimeError("the screen never showed %r:\n%s" % (expect, replay.text()))
    return last_ns / 1e6, data


# ---------------------------------------------------------------------------
# Replay

class _Screen(pyte.Screen):
    """pyte's screen with REP, and SGR kept as colour numbers (0-255, a
    24-bit "rrggbb" string, or "default") with bold separate from bright."""

    def __init__(self, columns, lines):
        super().__init__(columns, lines)
        self.last_graphic = None

    def draw(self, data):
        super().draw(data)
        if data:
            self.last_graphic = data[-1]

    def erase_in_display(self, how=0, *args, **kwargs):
        # pyte's own erase leaves the cells that were never written in the
        # default colours: a clear in another background must reach them.
        rows = {0: range(self.cursor.y + 1, self.lines), 1: range(self.cursor.y)}.get(
            how, range(self.lines))
        self.dirty.update(rows)
        for y in rows:
            line = self.buffer[y]
            for x in range(self.columns):
                line[x] = self.cursor.attrs
        if how in (0, 1):
            self.erase_in_line(how)

    def repeat_last(self, count=1, **_):
        if self.last_graphic is not None:
            self.draw(self.last_graphic * max(1, count or 1))

    def select_graphic_rendition(self, *params, **_):
        p = list(params) or [0]
        change = {}
        i = 0
        while i < len(p):
            n = p[i]
            if n == 0:
                change.update(fg="default", bg="default", bold=False, italics=False,
                              underscore=False, strikethrough=False, reverse=False)
            elif n in (1, 22):
                change["bold"] = n == 1
            elif n in (3, 23):
                change["italics"] = n == 3
            elif n in (4, 24):
                change["underscore"] = n == 4
            elif n in (7, 27):
                change["reverse"] = n == 7
            elif n in (9, 29):
                change["strikethrough"] = n == 9
            elif 30 <= n <= 37:
                change["fg"] = n - 30
            elif 40 <= n <= 47:
                change["bg"] = n - 40
            elif 90 <= n <= 97:
                change["fg"] = n - 90 + 8
            elif 100 <= n <= 107:
                change["bg"] = n - 100 + 8
            elif n in (39, 49):
                change["fg" if n == 39 else "bg"] = "default"
            elif n in (38, 48) and i + 2 < len(p) and p[i + 1] == 5:
                change["fg" if n == 38 else "bg"] = p[i + 2]
                i += 2
            elif n in (38, 48) and i + 4 < len(p) and p[i + 1] == 2:
                change["fg" if n == 38 else "bg"] = "%02x%02x%02x" % tuple(p[i + 2:i + 5])
                i += 4
            i += 1
        self.cursor.attrs = self.cursor.attrs._replace(**change)


class _Stream(pyte.ByteStream):
    csi = dict(pyte.ByteStream.csi, b="repeat_last")
    events = pyte.ByteStream.events | {"repeat_last"}


def cell_key(char):
    """What a cell looks like: a blank shows only its background."""
    fg, bg = char.fg, char.bg
    if char.reverse:
        fg, bg = ("fg:" + str(bg)) if bg == "default" else bg, ("fg:" + str(fg)) if fg == "default" else fg
    text = char.data or " "
    if text == " " and not char.underscore:
        return (" ", None, bg, False, False)
    return (text, fg, bg, bool(char.bold), bool(char.underscore))


def blank_picture(bg="default"):
    return [[(" ", None, bg, False, False)] * COLS for _ in range(ROWS)]


class Replay:
    def __init__(self, term):
        self.screen = _Screen(COLS, ROWS)
        self.stream = _Stream(self.screen)
        self.term = term

    def feed(self, data):
        self.stream.feed(data)

    def text(self):
        return "\n".join(self.screen.display)

    def picture(self):
        buffer = self.screen.buffer
        return [[cell_key(buffer[y][x]) for x in range(COLS)] for y in range(ROWS)]

    def cursor(self):
        c = self.screen.cursor
        return (c.y, min(c.x, COLS - 1), bool(c.hidden))

    def state(self):
        """The cursor (column COLS: wrap pending) and the colours the next
        character gets."""
        c = self.screen.cursor
        a = c.attrs
        return (c.y, c.x), (a.fg, a.bg, bool(a.bold), bool(a.underscore))


# ---------------------------------------------------------------------------
# Terminal capabilities

def capabilities(term):
    """What terminfo says the terminal has, for the floor."""
    try:
        curses.setupterm(term, os.open(os.devnull, os.O_WRONLY))
    except curses.error:
        return {"colors": 8, "bce": False, "el": True, "ech": False, "rep": False}
    return {
        "colors": max(curses.tigetnum("colors"), 0),
        "bce": curses.tigetflag("bce") > 0,
        "el": curses.tigetstr("el") is not None,
        "ech": curses.tigetstr("ech") is not None,
        "rep": curses.tigetstr("rep") is not None,
    }


MODE_SEQUENCE = re.compile(rb"\x1b\[\?[0-9;]*[hl]|\x1b[=>]")


def mode_bytes(data):
    """Bytes of the mode switches in a stream (private modes: alternate
    screen, cursor visibility, mouse reporting; keypad): not part of the
    picture, counted as each program sends them."""
    return sum(len(m.group(0)) for m in MODE_SEQUENCE.finditer(data))


SGR_SEQUENCE = re.compile(rb"\x1b\[[0-9;]*m")


def sgr_count(data):
    return len(SGR_SEQUENCE.findall(data))


# ---------------------------------------------------------------------------
# The floor

def _digits(n):
    return len(str(n))


def _csi_n(n):
    """ESC [ n X with the count left out when it is 1."""
    return 3 if n == 1 else 3 + _digits(n)


def _cup(r, c):
    if r == 0 and c == 0:
        return 3
    if c == 0:
        return 3 + _digits(r + 1)
    return 4 + _digits(r + 1) + _digits(c + 1)


def _horizontal(c0, c1):
    if c0 == c1:
        return 0
    if c1 > c0:
        return _csi_n(c1 - c0)
    cr = 1 if c1 == 0 else 1 + _csi_n(c1)
    back = c0 - c1 if c0 - c1 <= 2 else _csi_n(c0 - c1)  # backspaces, or CUB
    return min(back, cr, 3 + _digits(c1 + 1))


def move_cost(pos, target, writing=True):
    """Bytes to take the cursor from pos (None: unknown; column COLS: after
    the last column, wrap pending) to target."""
    if pos is None:
        return _cup(*target)
    (r0, c0), (r1, c1) = pos, target
    if (r0, c0) == (r1, c1):
        return 0
    if c0 == COLS and writing and r1 == r0 + 1 and c1 == 0 and r1 < ROWS:
        return 0  # the next character wraps to it
    best = _cup(r1, c1)
    cc0 = min(c0, COLS - 1)
    dr = r1 - r0
    if dr > 0:
        vertical = min(dr, _csi_n(dr))
    elif dr < 0:
        vertical = _csi_n(-dr)
    else:
        vertical = 0
    best = min(best, vertical + _horizontal(cc0, c1))
    if c0 == COLS and c1 == 0:
        best = min(best, 1 + vertical)
    return best


def _colour_code(colour, layer):
    base = 3 if layer == "fg" else 4
    if colour == "default" or (isinstance(colour, str) and colour.startswith("fg:")):
        return f"{base}9"
    if isinstance(colour, str):
        r, g, b = (int(colour[i:i + 2], 16) for i in (0, 2, 4))
        return f"{base}8;2;{r};{g};{b}"
    if colour < 8:
        return f"{base}{colour}"
    if colour < 16:
        return f"9{colour - 8}" if layer == "fg" else f"10{colour - 8}"
    return f"{base}8;5;{colour}"


DEFAULT_ATTR = ("default", "default", False, False)   # fg, bg, bold, underline


def _sgr(params):
    return 3 + len(";".join(params)) if params else 0


def sgr_change(attr, cell):
    """(bytes, new attributes) for the cheapest SGR sequence after which the
    terminal writes cell as it must look."""
    text, fg, bg, bold, underline = cell
    if text == " " and fg is None:
        want = (attr[0], bg, attr[2], underline)
        reset_want = ("default", bg, False, underline)
    else:
        want = (fg, bg, bold, underline)
        reset_want = want
    if want == attr:
        return 0, attr
    delta = []
    if want[0] != attr[0]:
        delta.append(_colour_code(want[0], "fg"))
    if want[1] != attr[1]:
        delta.append(_colour_code(want[1], "bg"))
    if want[2] != attr[2]:
        delta.append("1" if want[2] else "22")
    if want[3] != attr[3]:
        delta.append("4" if want[3] else "24")
    reset = []
    if reset_want[0] != "default":
        reset.append(_colour_code(reset_want[0], "fg"))
    if reset_want[1] != "default":
        reset.append(_colour_code(reset_want[1], "bg"))
    if reset_want[2]:
        reset.append("1")
    if reset_want[3]:
        reset.append("4")
    reset_cost = 3 + len(";".join(["0"] + reset)) if reset else 3
    if _sgr(delta) <= reset_cost:
        return _sgr(delta), want
    return reset_cost, reset_want


def _cell_bytes(cell):
    return len(cell[0].encode("utf-8"))


class FloorResult:
    def __init__(self, total, colour_changes, text):
        self.total, self.colour_changes, self.text = total, colour_changes, text


def _needed_attr(cell):
    text, fg, bg, bold, underline = cell
    if text == " " and fg is None:
        return ("default", bg, False, underline)
    return (fg, bg, bold, underline)


def _paint(old, new, caps, use_rep, pos, attr, cursor):
    total = changes = text = 0
    if attr is None:
        # Free to have left the terminal in any colours: those of the first
        # cell to be painted.
        first = next((new[r][c] for r in range(ROWS) for c in range(COLS) if new[r][c] != old[r][c]),
                     None)
        attr = _needed_attr(first) if first is not None else DEFAULT_ATTR
    for r in range(ROWS):
        row, before = new[r], old[r]
        c = 0
        while True:
            while c < COLS and row[c] == before[c]:
                c += 1
            if c >= COLS:
                break
            # Get there: move, or write the unchanged cells in between again.
            cost = move_cost(pos, (r, c))
            if pos is not None and pos[0] == r and pos[1] < c:
                gap, gap_attr, gap_changes = 0, attr, 0
                for x in range(pos[1], c):
                    s, gap_attr = sgr_change(gap_attr, row[x])
                    gap += s + _cell_bytes(row[x])
                    gap_changes += s > 0
                if gap < cost:
                    cost, attr = gap, gap_attr
                    changes += gap_changes
            total += cost
            pos = (r, c)
            cell = row[c]
            s, attr_after = sgr_change(attr, cell)
            blank = cell[0] == " " and cell[1] is None
            # A run of the same cell, and the last changed cell of the row.
            run = 1
            while c + run < COLS and row[c + run] == cell:
                run += 1
            last_changed = max(x for x in range(c, COLS) if row[x] != before[x])
            # (bytes to compare, bytes sent now, how): an erase leaves the
            # cursor where it was, so what moving on costs is compared too.
            plain = _cell_bytes(cell) * run
            options = [(plain, plain, "write")]
            # REP repeats a single-byte character only: tmux and rxvt repeat
            # nothing else.
            if use_rep and run > 1 and _cell_bytes(cell) == 1:
                rep = _cell_bytes(cell) + _csi_n(run - 1)
                options.append((rep, rep, "write"))
            if blank and (caps["bce"] or cell[2] == "default"):
                if caps["el"] and c + run == COLS:
                    options.append((3, 3, "erase"))
                elif caps["ech"] and run > 1:
                    on = 0 if c + run > last_changed else _csi_n(run)
                    options.append((_csi_n(run) + on, _csi_n(run), "erase"))
            _, cost, how = min(options)
            total += s + cost
            changes += s > 0
            attr = attr_after
            if how == "write":
                text += plain if cost == plain else _cell_bytes(cell)
                pos = (r, c + run)
            c += run
    y, x, hidden = cursor
    if not hidden:
        total += move_cost(pos, (y, x), writing=False)
    return FloorResult(total, changes, text)


def floor_bytes(old, new, cursor, caps, use_rep, pos=None, attr=None):
    """The greedy floor of painting picture new over picture old, from the
    cursor at pos (None: unknown) and the colours attr (None: the ones the
    first cell painted needs, as a renderer may leave them). With old None,
    a first frame on a screen of unknown contents, which a clear, in the
    default colours or in any background the picture uses, makes blank."""
    if old is not None:
        return _paint(old, new, caps, use_rep, pos, attr, cursor)
    best = None
    backgrounds = {"default"}
    if caps["bce"]:
        backgrounds |= {cell[2] for row in new for cell in row if cell[0] == " " and cell[1] is None}
    for bg in backgrounds:
        attr = DEFAULT_ATTR
        s = 0
        if bg != "default":
            s, attr = sgr_change(attr, (" ", None, bg, False, False))
        result = _paint(blank_picture(bg), new, caps, use_rep, None, attr, cursor)
        result.total += s + 4  # ESC [ 2 J
        result.colour_changes += s > 0
        if best is None or result.total < best.total:
            best = result
    return best
