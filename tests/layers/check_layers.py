#!/usr/bin/env python3
"""The layer rule, as the build enforces it: each include below is compiled
with the flags of a source file of the layer named, and must build or fail as
the table says. An include that runs up a layer, or from above into the
platform's insides, must not compile.

usage: check_layers.py BUILD_DIR
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

# (a source file whose flags are used, the include, whether it must compile)
CASES = [
    ("src/window/window_draw.cpp", "platform/platform.h", True),
    ("src/window/window_draw.cpp", "install/install.h", False),
    ("src/window/window_draw.cpp", "input/input.h", False),
    ("src/window/window_draw.cpp", "platform/machine.h", False),
    ("src/input/mouse.cpp", "window/window.h", True),
    ("src/input/mouse.cpp", "install/install.h", False),
    ("src/input/mouse.cpp", "platform/dos/dos.h", False),
    ("src/install/dialogs.cpp", "input/input.h", True),
    ("src/install/dialogs.cpp", "input/input_internal.h", False),
    ("src/install/dialogs.cpp", "platform/machine.h", False),
    ("src/install/dialogs.cpp", "platform/terminal/terminal_frame.h", False),
    ("src/install/dialogs.cpp", "platform/testing/test_machine.h", False),
    ("src/install/dialogs.cpp", "platform/machine_access.h", False),
    ("src/install/tests/dialogs_test.cpp", "platform/machine_access.h", True),
    ("src/input/tests/mouse_test.cpp", "platform/testing/test_machine.h", True),
    ("src/input/tests/mouse_test.cpp", "platform/machine.h", False),
    ("src/install/tests/dialogs_test.cpp", "platform/image/fat_image.h", False),
]


def main() -> int:
    build = sys.argv[1]
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    by_file = {}
    for entry in commands:
        by_file[os.path.relpath(entry["file"], entry.get("directory", build))] = entry
        by_file[entry["file"]] = entry
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for source, header, must_compile in CASES:
            entry = next((e for f, e in by_file.items() if f.endswith(source)), None)
            if entry is None:
                print(f"no compile command for {source}")
                failures += 1
                continue
            probe = os.path.join(scratch, "probe.cpp")
            with open(probe, "w") as f:
                f.write(f'#include "{header}"\n')
            args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
            args[args.index("-c") + 1] = probe
            args[args.index("-o") + 1] = os.path.join(scratch, "probe.o")
            compiled = subprocess.run(args, cwd=entry["directory"], capture_output=True).returncode == 0
            if compiled != must_compile:
                failures += 1
                print(f"{source}: #include \"{header}\" {'compiles' if compiled else 'fails'}"
                      f", must {'compile' if must_compile else 'fail'}")
    print(f"{len(CASES) - failures} of {len(CASES)} include checks as the layers say")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
