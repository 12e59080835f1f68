#!/usr/bin/env python3
"""The installer's screens in a real terminal, cell for cell and colour for
colour: the cases that screen_cells.sh runs (see there for the list).

Usage: screen_cells.py INSTALL_PROGRAM REPOSITORY_ROOT (in a UTF-8 locale).
"""
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

PROGRAM, ROOT = sys.argv[1], sys.argv[2]
SCREENS = os.path.join(ROOT, "tests", "e2e", "screens")
WORK = tempfile.mkdtemp(prefix="qav-cells.")
SOCKET = os.path.join(WORK, "tmux.socket")
TIMEOUT = 10.0

print_lock = threading.Lock()


def tmux(*args, check=True):
    result = subprocess.run(["tmux", "-u", "-S", SOCKET, "-f", "/dev/null", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace")
    if check and result.returncode != 0:
        raise RuntimeError("tmux %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


# ---- reading the pane -------------------------------------------------------

def ansi_to_dos(index):
    """Terminal colour index 0-15 to the DOS colour: red and blue swap."""
    return (index & 0b1010) | ((index & 1) << 2) | ((index >> 2) & 1)


class BlankIn:
    """A blank on a terminal that erases in the current background, where a
    blank shows only its background (the program draws it in any pen with
    that background): it matches an attribute with that background."""

    def __init__(self, background):
        self.background = background

    def __eq__(self, other):
        if isinstance(other, BlankIn):
            return other.background == self.background
        return isinstance(other, int) and other >> 4 == self.background

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return "blank on %X" % self.background


def parse_capture(text, width, height, bold_is_bright=False, loose_blanks=False):
    """capture-pane -e output to rows of (character, attribute) cells.
    A colour left at the terminal's default is kept as None, so that it can
    never pass for a DOS colour. bold_is_bright: a terminal of 8 colours,
    where the program shows the bright foregrounds bold. loose_blanks: a
    terminal that erases in the current background, where a blank is only
    its background (BlankIn)."""
    fg = bg = None
    bold = False
    grid = []
    for line in text.split("\n")[:height]:
        row = []
        i = 0
        while i < len(line):
            ch = line[i]
            if ch == "\x1b" and i + 1 < len(line) and line[i + 1] == "[":
                end = i + 2
                while end < len(line) and not line[end].isalpha():
                    end += 1
                if end < len(line) and line[end] == "m":
                    params = [int(p) if p.isdigit() else 0
                              for p in line[i + 2:end].replace(":", ";").split(";")]
                    k = 0
                    while k < len(params):
                        p = params[k]
                        if p == 0:
                            fg = bg = None
                            bold = False
                        elif p == 1:
                            bold = True
                        elif p == 22:
                            bold = False
                        elif 30 <= p <= 37:
                            fg = ansi_to_dos(p - 30)
                        elif 90 <= p <= 97:
                            fg = ansi_to_dos(p - 90 + 8)
                        elif 40 <= p <= 47:
                            bg = ansi_to_dos(p - 40)
                        elif 100 <= p <= 107:
                            bg = ansi_to_dos(p - 100 + 8)
                        elif p == 39:
                            fg = None
                        elif p == 49:
                            bg = None
                        elif p in (38, 48) and k + 2 < len(params) and params[k + 1] == 5:
                            n = params[k + 2]
                            value = ansi_to_dos(n) if n < 16 else None
                            if p == 38:
                                fg = value
                            else:
                                bg = value
                            k += 2
                        k += 1
                i = end + 1
                continue
            shown_fg = fg
            if bold_is_bright and fg is not None and fg < 8 and bold:
                shown_fg = fg + 8
            attr = None if fg is None or bg is None else bg * 16 + shown_fg
            if loose_blanks and ch == " " and bg is not None:
                attr = BlankIn(bg)
            row.append((ch, attr))
            i += 1
        row += [(" ", None)] * (width - len(row))
        grid.append(row[:width])
    while len(grid) < height:
        grid.append([(" ", None)] * width)
    return grid


def load_picture(name):
    with open(os.path.join(SCREENS, name + ".chars"), encoding="utf-8") as f:
        chars = f.read().split("\n")[:25]
    with open(os.path.join(SCREENS, name + ".colours")) as f:
        colours = f.read().split("\n")[:25]
    grid = []
    for r in range(25):
        grid.append([(chars[r][c], int(colours[r][2 * c:2 * c + 2], 16))
                     for c in range(80)])
    return grid


def show_attr(attr):
    if isinstance(attr, BlankIn):
        return repr(attr)
    return "default" if attr is None else "%02X" % attr


def differences(got, want, limit=12):
    """Cells that differ, as 'column,row: got .. want ..' lines (1-based)."""
    out = []
    for r, row in enumerate(want):
        for c, cell in enumerate(row):
            if cell is None:
                continue
            if got[r][c] != cell:
                out.append("  (%d,%d): got %r %s, want %r %s" % (
                    c + 1, r + 1, got[r][c][0], show_attr(got[r][c][1]),
                    cell[0], show_attr(cell[1])))
    more = len(out) - limit
    return out[:limit] + (["  ... and %d more cells" % more] if more > 0 else [])


# ---- one run of the program --------------------------------------------------

class Failed(Exception):
    pass


class Run:
    def __init__(self, name, mouse=True, size=(80, 25), setup=None, env=(), bold_is_bright=False,
                 loose_blanks=False, inside=()):
        self.name = "acc2-" + name
        self.width, self.height = size
        self.bold_is_bright = bold_is_bright
        self.loose_blanks = loose_blanks
        self.drive = os.path.join(WORK, name, "C")
        shutil.copytree(os.path.join(ROOT, "sample", "C"), self.drive)
        if setup:
            setup(self)
        self.status_file = os.path.join(WORK, name, "status")
        variables = ["TERM=tmux-256color", "QAV_DRIVE_C=" + self.drive,
                     "QAV_DOS_PATH=C:\\;C:\\DOS"] + list(env)
        if not mouse:
            variables.append("QAV_MOUSE=off")
        # inside: a program the installer runs in (GNU screen, say), given
        # the installer's command line.
        command = ("cd %s && %s env %s %s; echo $? >%s.tmp && mv %s.tmp %s; exec sleep 600" % (
            shlex.quote(os.path.join(self.drive, "QAV")), " ".join(shlex.quote(w) for w in inside),
            " ".join(shlex.quote(v) for v in variables), shlex.quote(PROGRAM),
            shlex.quote(self.status_file), shlex.quote(self.status_file),
            shlex.quote(self.status_file)))
        tmux("new-session", "-d", "-s", self.name, "-x", str(self.width),
             "-y", str(self.height), command)

    def path(self, *parts):
        return os.path.join(self.drive, *parts)

    def grid(self):
        text = tmux("capture-pane", "-p", "-e", "-N", "-t", self.name, check=False)
        return parse_capture(text, self.width, self.height, self.bold_is_bright, self.loose_blanks)

    def text(self):
        return "\n".join("".join(ch for ch, _ in row) for row in self.grid())

    def cursor(self):
        x, y, shown = tmux("display-message", "-p", "-t", self.name,
                           "#{cursor_x} #{cursor_y} #{cursor_flag}").split()
        return int(x) + 1, int(y) + 1, shown == "1"

    def keys(self, *names):
        tmux("send-keys", "-t", self.name, *names)

    def type(self, text):
        tmux("send-keys", "-t", self.name, "-l", "--", text)

    def click(self, column, row):
        tmux("send-keys", "-t", self.name, "-l", "\x1b[<0;%d;%dM" % (column, row))
        tmux("send-keys", "-t", self.name, "-l", "\x1b[<0;%d;%dm" % (column, row))

    def wait(self, what, test, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            if test():
                return
            if time.monotonic() > deadline:
                raise Failed("timed out waiting for %s; the screen:\n%s" % (what, self.text()))
            time.sleep(0.05)

    def wait_text(self, text, timeout=TIMEOUT):
        self.wait(repr(text), lambda: text in self.text(), timeout)

    def wait_cell(self, column, row, cell):
        self.wait("%r at (%d,%d)" % (cell, column, row),
                  lambda: self.grid()[row - 1][column - 1] == cell)

    def expect_picture(self, name, timeout=TIMEOUT):
        """Waits until the top-left 80 x 25 cells show the picture NAME."""
        want = load_picture(name)
        deadline = time.monotonic() + timeout
        while True:
            got = self.grid()
            diff = differences(got, want)
            if not diff:
                return got
            if time.monotonic() > deadline:
                raise Failed("screen %s differs in %s:\n%s\nthe screen:\n%s" % (
                    name, "cells" if len(diff) > 1 else "a cell", "\n".join(diff),
                    "\n".join("".join(ch for ch, _ in row) for row in got)))
            time.sleep(0.05)

    def expect_unchanged(self, before, what, settle=0.6):
        """The screen stays as BEFORE for a while after clicks that must do
        nothing (the clicks reach the program within milliseconds)."""
        time.sleep(settle)
        diff = differences(self.grid(), before)
        if diff:
            raise Failed("%s changed the screen:\n%s" % (what, "\n".join(diff)))

    def expect_cursor(self, column, row, shown=True):
        self.wait("the cursor at (%d,%d)%s" % (column, row, "" if shown else " hidden"),
                  lambda: self.cursor() == (column, row, shown)
                  if shown else not self.cursor()[2], timeout=3)

    def expect_field(self, first, width, text, attr=0x0B):
        """Row 21 from column FIRST: TEXT, then blanks to the field's end."""
        want = [[None] * 80 for _ in range(25)]
        padded = text.ljust(width)
        for i, ch in enumerate(padded):
            want[20][first - 1 + i] = (ch, attr)
        deadline = time.monotonic() + 3
        while True:
            diff = differences(self.grid(), want)
            if not diff:
                return
            if time.monotonic() > deadline:
                raise Failed("field %r:\n%s" % (text, "\n".join(diff)))
            time.sleep(0.05)

    def wait_end(self, timeout=TIMEOUT):
        self.wait("the program to end", lambda: os.path.exists(self.status_file), timeout)
        with open(self.status_file) as f:
            return int(f.read())

    def expect_file(self, parts, content):
        path = self.path(*parts)
        self.wait(path, lambda: os.path.exists(path), timeout=3)
        with open(path, "rb") as f:
            got = f.read()
        if got != content:
            raise Failed("%s holds %r, expected %r" % ("\\".join(parts), got, content))

    def stop(self):
        tmux("kill-session", "-t", self.name, check=False)


def add_home(*parts):
    """Setup: a directory of the drive that holds RUNQAV.BAT."""
    def setup(run):
        os.makedirs(run.path(*parts), exist_ok=True)
        shutil.copy(run.path("QAV", "RUNQAV.BAT"), run.path(*parts, "RUNQAV.BAT"))
    return setup


def home_dir(drive, path):
    return ("%s\r\ncd %s\r\n" % (drive, path)).encode()


# ---- cases -------------------------------------------------------------------

CASES = []


def case(function, name=None):
    CASES.append((name or function.__name__.replace("_", "-"), function))
    return function


def suffix(mouse):
    return "mouse" if mouse else "no_mouse"


def whole_run(mouse):
    """Every screen of a first installation, answered by keys without a mouse
    and by clicks with one."""
    run = Run("flow-" + suffix(mouse), mouse=mouse)
    s = suffix(mouse)
    try:
        got = run.expect_picture("drive_prompt_" + s)
        run.expect_cursor(32, 21)
        # Esc (or the close marker) at the drive prompt checks C:\RUNQAV.BAT.
        if mouse:
            # Only the square of the close marker is Esc, only the marker
            # over the ENTER text is Enter; the rest of the frame, the bar
            # and the message area take no clicks.
            for column, row in ((2, 1), (4, 1), (67, 21), (75, 21), (32, 21), (40, 10)):
                run.click(column, row)
            run.expect_unchanged(got, "clicks beside the close marker and ENTER")
            run.click(3, 1)
        else:
            run.keys("Escape")
        run.expect_picture("try_again_" + s)
        run.expect_cursor(0, 0, shown=False)
        if mouse:
            run.click(62, 14)
        else:
            run.type("y")
        run.expect_picture("drive_prompt_" + s)
        if mouse:
            run.click(70, 21)
        else:
            run.keys("Enter")
        got = run.expect_picture("path_prompt_" + s)
        run.expect_cursor(7, 21)
        if mouse:
            for column, row in ((67, 21), (75, 21), (20, 21)):
                run.click(column, row)
            run.expect_unchanged(got, "clicks beside the ENTER marker")
            run.click(74, 21)
        else:
            run.keys("Enter")
        run.wait_text("Home Directory has been established...")
        run.expect_picture("consent_" + s)
        run.expect_cursor(0, 0, shown=False)
        run.expect_file(("QAV", "HOME.DIR"), home_dir("C:", "\\QAV"))
        if mouse:
            run.click(19, 18)
        else:
            run.type("y")
        run.wait_text("placed at the top of the file or at the bottom?")
        if mouse:
            run.click(61, 16)        # Bottom: the label's last cell
        else:
            run.type("b")
        run.wait_text("when the computer is started or rebooted?")
        if mouse:
            run.click(34, 15)        # Yes: the label's hot spot ends here
            run.wait_text("IF or GOTO was found, you may need to move it.")
            run.wait_text("Press Any Key to Continue")
            before = run.grid()
            for column, row in ((3, 1), (54, 17), (23, 17), (70, 21), (40, 10)):
                run.click(column, row)
            run.expect_unchanged(before, "clicks beside the press-any-key box")
            run.click(24, 17)
        else:
            run.type("n")
        run.expect_picture("press_any_key_" + s)
        run.expect_cursor(0, 0, shown=False)
        if mouse:
            before = run.grid()
            run.click(3, 1)
            run.click(54, 17)
            run.expect_unchanged(before, "clicks beside the press-any-key box")
            run.click(53, 17)
        else:
            run.keys("Space")
        status = run.wait_end()
        if status != 0:
            raise Failed("the restart ended the program with status %d" % status)
        with open(run.path("AUTOEXEC.BAT"), "rb") as f:
            autoexec = f.read()
        want = b"\r\nSET QAVPATH=C:\\QAV\r\n"
        if want not in autoexec or (b"RUNQAV" in autoexec) != mouse:
            raise Failed("AUTOEXEC.BAT after the run: %r" % autoexec)
    finally:
        run.stop()


case(lambda: whole_run(True), "whole-run-with-mouse")
case(lambda: whole_run(False), "whole-run-without-mouse")


@case
def message_box_continue():
    def setup(run):
        path = run.path("QAV", "HOME.DIR")
        with open(path, "wb") as f:
            f.write(b"old\r\n")
        os.chmod(path, 0o444)
    run = Run("continue", setup=setup)
    try:
        run.expect_picture("drive_prompt_mouse")
        run.keys("Enter")
        run.expect_picture("path_prompt_mouse")
        run.keys("Enter")
        got = run.expect_picture("cannot_create_mouse")
        for column, row in ((3, 1), (58, 14), (69, 14), (70, 21), (30, 12)):
            run.click(column, row)
        run.expect_unchanged(got, "clicks beside the Continue marker")
        run.click(68, 14)
        run.wait_end()
        run.expect_file(("QAV", "HOME.DIR"), b"old\r\n")
    finally:
        run.stop()


@case
def try_again_no():
    run = Run("try-again-no")
    try:
        run.expect_picture("drive_prompt_mouse")
        run.keys("Escape")
        got = run.expect_picture("try_again_mouse")
        # between the markers, on the close marker, on the ENTER marker
        for column, row in ((59, 14), (65, 14), (3, 1), (70, 21)):
            run.click(column, row)
        # Shift+F6 carries the code of Y as an extended key; Enter, F1 and
        # other letters answer nothing either.
        run.keys("S-F6", "F1", "Enter", "Space")
        run.type("x")
        run.expect_unchanged(got, "clicks beside the markers and keys other than Y and N")
        run.click(54, 14)
        run.wait_end()
        run.wait_text("QAV Menu System 1.5 would start here.")
        if os.path.exists(run.path("QAV", "HOME.DIR")):
            raise Failed("No to Try Again wrote HOME.DIR")
    finally:
        run.stop()


@case
def consent_no_label():
    run = Run("consent-no")
    try:
        run.expect_picture("drive_prompt_mouse")
        run.keys("Enter")
        run.expect_picture("path_prompt_mouse")
        run.keys("Enter")
        got = run.expect_picture("consent_mouse")
        run.click(40, 18)            # between the two labels
        run.expect_unchanged(got, "a click between the labels")
        run.click(50, 18)
        run.wait_text("AUTOEXEC.BAT has NOT been Updated.")
        run.wait_text("Press Any Key to Continue")
        run.keys("x")
        run.wait_end()
        with open(run.path("AUTOEXEC.BAT"), "rb") as f, \
                open(os.path.join(ROOT, "sample", "C", "AUTOEXEC.BAT"), "rb") as g:
            if f.read() != g.read():
                raise Failed("No at the consent question changed AUTOEXEC.BAT")
    finally:
        run.stop()


@case
def reinstall_labels():
    def setup(run):
        with open(run.path("QAV", "HOME.DIR"), "wb") as f:
            f.write(b"C:\r\ncd \\QAV\r\n")
    # Yes on the label's last cell, No on its last cell.
    for answer, column in (("yes", 36), ("no", 58)):
        run = Run("reinstall-" + answer, setup=setup)
        try:
            run.wait_text("Reinstall the QAV Menu System - Continue?")
            run.wait_text(" (N)o, Quit Now ")
            before = run.grid()
            for spot in ((37, 13), (42, 13), (3, 1), (59, 13)):
                run.click(*spot)     # beside the labels; the close marker's cell
            run.expect_unchanged(before, "clicks beside the reinstall labels")
            run.click(column, 13)
            if answer == "yes":
                run.expect_picture("drive_prompt_mouse")
                if not os.path.exists(run.path("QAV", "HOME.DIR")):
                    raise Failed("Yes to the reinstall question took home.dir away "
                                 "before a new one was written")
            else:
                run.wait_end()
                run.expect_file(("QAV", "HOME.DIR"), b"C:\r\ncd \\QAV\r\n")
                if "would start here" in run.text():
                    raise Failed("No to the reinstall question ran RUNQAV.BAT")
        finally:
            run.stop()


@case
def try_again_offers_current():
    # After a failed check the prompts offer the current drive and
    # directory again, not the last entries.
    for mouse in (True, False):
        run = Run("offers-current-" + suffix(mouse), mouse=mouse)
        try:
            run.expect_picture("drive_prompt_" + suffix(mouse))
            run.keys("Enter")
            run.expect_picture("path_prompt_" + suffix(mouse))
            run.type("\\nope")
            run.expect_field(7, 60 if mouse else 69, "\\nope")
            run.keys("Enter")
            run.wait_text("Cannot find RUNQAV.BAT in directory.  Try Again?")
            # A key typed ahead with the answer is thrown away, not taken
            # as the drive letter.
            run.type("Y" if mouse else "Yd")
            run.expect_picture("drive_prompt_" + suffix(mouse))
            run.keys("Enter")
            run.expect_picture("path_prompt_" + suffix(mouse))
            if not os.path.isdir(run.path("NOPE")):
                raise Failed("the typed directory \\nope was not made as NOPE")
        finally:
            run.stop()


@case
def terminal_too_small():
    run = Run("small", size=(60, 20))
    try:
        run.wait_text("80 x 24")
        if "Enter Drive Letter" in run.text():
            raise Failed("a 60 x 20 terminal shows the installer's screen")
        tmux("resize-window", "-t", run.name, "-x", "80", "-y", "25")
        run.width, run.height = 80, 25
        run.expect_picture("drive_prompt_mouse")
        run.expect_cursor(32, 21)
        # Made too small while a box is up, and large enough again: the
        # box and everything beneath it come back, the box still answers.
        run.keys("Escape")
        run.expect_picture("try_again_mouse")
        tmux("resize-window", "-t", run.name, "-x", "79", "-y", "25")
        run.width = 79
        run.wait_text("80 x 24")
        tmux("resize-window", "-t", run.name, "-x", "80", "-y", "25")
        run.width = 80
        run.expect_picture("try_again_mouse")
        run.expect_cursor(0, 0, shown=False)
        run.click(62, 14)
        run.expect_picture("drive_prompt_mouse")
        run.expect_cursor(32, 21)
    finally:
        run.stop()


@case
def terminal_larger():
    # Larger from the start, and made larger and smaller again while a
    # prompt is up: the screen stays at the top-left corner, nothing beside.
    run = Run("large", size=(100, 30))
    try:
        for size in ((100, 30), (90, 40), (80, 25), (120, 26)):
            if size != (100, 30):
                tmux("resize-window", "-t", run.name, "-x", str(size[0]), "-y", str(size[1]))
                run.width, run.height = size
                run.wait("the pane at %d x %d" % size, lambda: tmux(
                    "display-message", "-p", "-t", run.name,
                    "#{pane_width} #{pane_height}").split() == [str(size[0]), str(size[1])])
                time.sleep(0.2)      # the program redraws on the resize signal
            run.expect_picture("drive_prompt_mouse")
            run.expect_cursor(32, 21)
            grid = run.grid()
            stray = [(c + 1, r + 1) for r in range(size[1]) for c in range(size[0])
                     if (r >= 25 or c >= 80) and grid[r][c][0] != " "]
            if stray:
                raise Failed("%d x %d: characters outside the 80 x 25 screen at %s" % (
                    size + (stray[:5],)))
    finally:
        run.stop()


def readme_first_screen():
    """The rows of the first screen pictured in README.md."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    after = text.split("## The first screen", 1)[-1]
    block = after.split("```", 2)
    if len(block) < 3:
        raise Failed("README.md has no picture of the first screen")
    return block[1].strip("\n").split("\n")


@case
def first_screen_as_terminals_claim():
    """The first screen whole, its last cell included, where the terminal's
    description claims more than tmux does: TERM=xterm-256color promises a
    repeat that tmux does only after ASCII characters, and TERM=ansi a
    terminal that scrolls when its last cell is written (and 8 colours,
    bright foregrounds bold, no mouse). The README pictures the same screen."""
    readme = readme_first_screen()
    with open(os.path.join(SCREENS, "drive_prompt_mouse.chars"), encoding="utf-8") as f:
        chars = f.read().split("\n")
    if readme != chars[:len(readme)] or len(readme) < 24:
        raise Failed("the README's first screen is not the drive prompt's picture:\n%s" % "\n".join(readme))
    for term, picture, bright, bce in (("xterm-256color", "drive_prompt_mouse", False, True),
                                       ("ansi", "drive_prompt_no_mouse", True, False)):
        run = Run("claims-" + term, env=("TERM=" + term,), bold_is_bright=bright, loose_blanks=bce)
        try:
            got = run.expect_picture(picture)
            run.expect_cursor(32, 21)
            if got[24][79] != ("\u255d", 0x0B):
                raise Failed("TERM=%s: the last cell shows %r" % (term, got[24][79]))
        finally:
            run.stop()


@case
def inside_gnu_screen():
    """The first screen whole inside GNU screen (4.x, inside tmux), whatever
    TERM says: screen repeats nothing (REP) and erases in the default colours
    though TERM=xterm-256color and TERM=linux claim it erases in the current
    background; TERM=ansi is a terminal that scrolls when its last cell is
    written. The frames send neither REP nor an erase that would need it."""
    if shutil.which("screen") is None:
        return
    config = os.path.join(WORK, "screenrc")
    with open(config, "w") as f:
        f.write("startup_message off\nescape ^]]\nhardstatus ignore\nvbell off\n")
    for term, bright, bce in (("xterm-256color", False, True), ("linux", True, True),
                              ("ansi", True, False)):
        # A session name of its own, ended by the program's end or by stop().
        session = "qav-cells-%d-%s" % (os.getpid(), term)
        run = Run("gnu-screen-" + term, mouse=False, env=("TERM=" + term,), bold_is_bright=bright,
                  loose_blanks=bce, inside=("screen", "-c", config, "-S", session))
        try:
            got = run.expect_picture("drive_prompt_no_mouse")
            run.expect_cursor(32, 21)
            if got[24][79] != ("\u255d", 0x0B):
                raise Failed("TERM=%s: the last cell shows %r" % (term, got[24][79]))
        except Failed as failure:
            raise Failed("inside GNU screen, TERM=%s: %s" % (term, failure)) from None
        finally:
            subprocess.run(["screen", "-S", session, "-X", "quit"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            run.stop()


@case
def long_start_directory():
    """A start directory longer than the path field is offered whole, running
    past the field's last column (over the ENTER marker)."""
    deep = ["L" * 8] * 6 + ["DEEPEST"]
    path = "\\" + "\\".join(deep)
    run = Run("long-start", setup=add_home(*deep), env=("QAV_START=C:" + path,))
    try:
        run.wait_text("Enter Drive Letter > C")
        run.keys("Enter")
        run.wait_text("...And now QAV needs the full pathname")
        run.wait("the whole path on row 21", lambda: "".join(
            ch for ch, _ in run.grid()[20][6:6 + len(path)]) == path)
        if len(path) <= 60:
            raise Failed("the path is not longer than the field")
    finally:
        run.stop()


# Editing at the prompts. Each row: a name, whether a mouse is used, the
# drive's extra directories with RUNQAV.BAT, the keys at the drive prompt,
# the letter then shown, the keys at the path prompt (str: typed text;
# tuple: key names), the field's text then shown, the cursor's column, and
# the HOME.DIR expected (its directory, the drive line, the path line).
EDITS = [
    ("path-typed-at-once", False, [("MENUS",)], [], None,
     ["\\menus"], "\\menus", 13, (("MENUS",), "C:", "\\menus")),
    ("path-move-and-back", True, [("MENUS",)], [], None,
     [("Right", "Left"), "\\MENUS"], "\\MENUS", 13, (("MENUS",), "C:", "\\MENUS")),
    ("path-moved-first", False, [("QAV2",)], [], None,
     [("Right", "Right", "Right", "Right"), "2"], "\\QAV2", 12, (("QAV2",), "C:", "\\QAV2")),
    ("path-right-overwrites", True, [("MAV",)], [], None,
     [("Right",), "m"], "\\mAV", 9, (("MAV",), "C:", "\\mAV")),
    # Ins at 'Q' opens a blank that O fills; Del takes the Q; Backspace
    # after one step right takes the A; End and Home move only.
    ("path-ins-del-backspace", False, [("OV",)], [], None,
     [("Right", "IC"), "O", ("DC", "Right", "BSpace", "End")], "\\OV", 75,
     (("OV",), "C:", "\\OV")),
    # The same with a mouse (a narrower field) and Backspace sent as ^H.
    ("path-end-with-mouse", True, [("OV",)], [], None,
     [("Right", "IC"), "O", ("DC", "Right", "C-h", "End")], "\\OV", 66,
     (("OV",), "C:", "\\OV")),
    # Alt+C empties the field; a name without a backslash is made below the
    # current directory and taken from the root as the home path.
    ("path-alt-c", False, [("MENUS",)], [], None,
     [("M-c",), "MENUS"], "MENUS", 12, (("MENUS",), "C:", "\\MENUS")),
    ("drive-typed-at-once", True, [], ["d"], "D",
     [], "\\QAV", 7, (("QAV",), "D:", "\\QAV")),
    # A refused '*' leaves C, so that Enter goes on to the path prompt.
    ("drive-refused-char", False, [], ["*", ("BSpace",)], "C",
     [("End", "Home")], "\\QAV", 7, (("QAV",), "C:", "\\QAV")),
]


def edit_case(name, mouse, homes, drive_keys, letter, path_keys, field, cursor, result):
    def setup(run):
        for parts in homes:
            add_home(*parts)(run)
        if name.startswith("drive-typed"):
            os.makedirs(os.path.join(WORK, name, "D", "QAV"))
            shutil.copy(run.path("QAV", "RUNQAV.BAT"),
                        os.path.join(WORK, name, "D", "QAV", "RUNQAV.BAT"))
    env = ["QAV_DRIVE_D=" + os.path.join(WORK, name, "D")] if name.startswith("drive-typed") else []
    run = Run(name, mouse=mouse, setup=setup, env=env)
    width = 60 if mouse else 69
    try:
        run.expect_picture("drive_prompt_" + suffix(mouse))
        for keys in drive_keys:
            run.keys(*keys) if isinstance(keys, tuple) else run.type(keys)
        if letter:
            run.expect_field(32, 1, letter)
            run.expect_cursor(32, 21)
        run.keys("Enter")
        run.expect_picture("path_prompt_" + suffix(mouse))
        for keys in path_keys:
            run.keys(*keys) if isinstance(keys, tuple) else run.type(keys)
        run.expect_field(7, width, field)
        run.expect_cursor(cursor, 21)
        run.keys("Enter")
        run.wait_text("Now the AUTOEXEC.BAT file on your Boot-Up Drive must be")
        where, drive_line, path_line = result
        if drive_line == "D:":
            path = os.path.join(WORK, name, "D", *where, "HOME.DIR")
        else:
            path = run.path(*where, "HOME.DIR")
        with open(path, "rb") as f:
            got = f.read()
        if got != home_dir(drive_line, path_line):
            raise Failed("HOME.DIR holds %r" % got)
        if name == "path-alt-c":
            if not os.path.isdir(run.path("QAV", "MENUS")):
                raise Failed("MENUS was not made below C:\\QAV")
    finally:
        run.stop()


for row in EDITS:
    case(lambda row=row: edit_case(*row), row[0])


@case
def path_esc():
    for mouse in (True, False):
        run = Run("path-esc-" + suffix(mouse), mouse=mouse)
        try:
            run.expect_picture("drive_prompt_" + suffix(mouse))
            run.keys("Enter")
            run.expect_picture("path_prompt_" + suffix(mouse))
            run.type("\\XYZ")
            run.expect_field(7, 60 if mouse else 69, "\\XYZ")
            if mouse:
                run.click(3, 1)      # the close marker is Esc here too
            else:
                run.keys("Escape")
            # Esc keeps the empty home path: C:\RUNQAV.BAT is looked for.
            run.wait_text("Cannot find RUNQAV.BAT in directory.  Try Again?")
            run.expect_field(7, 60 if mouse else 69, "")
            run.type("n")
            run.wait_end()
            for parts in (("QAV", "HOME.DIR"), ("HOME.DIR",), ("XYZ",)):
                if os.path.exists(run.path(*parts)):
                    raise Failed("Esc at the path prompt left %s" % "\\".join(parts))
        finally:
            run.stop()


@case
def drive_not_a_letter():
    # Whatever leaves the drive field without a letter from A to Z (a digit,
    # a code page 437 letter the filter lets through, Del, Alt+C) is not a
    # drive: Enter draws the prompt again, offering C.
    run = Run("drive-not-a-letter", mouse=False)
    try:
        run.expect_picture("drive_prompt_no_mouse")
        for keys, shown in ((("-l", "1"), "1"), (("-l", "\u00e9"), "\u00e9"),
                            (("DC",), " "), (("M-c",), " ")):
            run.keys(*keys)
            run.expect_field(32, 1, shown)
            run.keys("Enter")
            run.expect_picture("drive_prompt_no_mouse")
            run.expect_cursor(32, 21)
    finally:
        run.stop()


def main():
    tmux("new-session", "-d", "-s", "acc2-keep", "sleep 600")
    failures = 0
    try:
        failures = run_cases()
    finally:
        tmux("kill-server", check=False)
        shutil.rmtree(WORK, ignore_errors=True)
    print("screen_cells: %s" % ("passed" if failures == 0 else "%d failed" % failures))
    return 1 if failures else 0


def run_cases():
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        futures = {pool.submit(function): name for name, function in CASES}
        for future in concurrent.futures.as_completed(futures):
            error = future.exception()
            if error is not None:
                failures += 1
                with print_lock:
                    if isinstance(error, Failed):
                        print("FAIL %s: %s" % (futures[future], error))
                    else:
                        print("FAIL %s: %s" % (futures[future], "".join(
                            traceback.format_exception(type(error), error, error.__traceback__))))
    return failures


sys.exit(main())
