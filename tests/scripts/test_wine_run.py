"""scripts/wine-run against stand-ins for Wine: two programs that start a
prefix's session at once both run, and only once the session is up, and
the server that stays holds nothing that a later program waits for."""

import os
import subprocess

# The first wineserver serves the prefix and stays, as the real one does,
# with whatever it was handed open; later ones exit with 2. wineboot takes
# its time to bring the session up; a program started before it is up fails.
STAND_INS = {
    "wineserver": """#!/bin/sh
if mkdir "$WINEPREFIX/served" 2>/dev/null; then
  sleep 30 &
  echo $! > "$WINEPREFIX/server.pid"
  exit 0
fi
exit 2
""",
    "wineboot": """#!/bin/sh
sleep 1
: > "$WINEPREFIX/booted"
""",
    "wine": """#!/bin/sh
[ -e "$WINEPREFIX/booted" ] || { echo "started before the session was up"; exit 1; }
echo "ran $1"
""",
}


def test_programs_that_start_a_session_at_once_both_run(source, tmp_path):
    for name, text in STAND_INS.items():
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    prefix = tmp_path / "prefix"
    wine_run = os.path.join(source, "scripts", "wine-run")
    started = [subprocess.Popen([wine_run, str(prefix), f"program{number}"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
               for number in (1, 2)]
    try:
        said = [process.communicate(timeout=20)[0].strip() for process in started]
    except subprocess.TimeoutExpired:
        said = ["did not end in 20 s: it waits on what the lasting server holds"]
    finally:
        for process in started:
            process.kill()
            process.wait()
        if (prefix / "server.pid").exists():
            subprocess.run(["kill", (prefix / "server.pid").read_text().strip()], check=False)
    assert said == ["ran program1", "ran program2"], f"the two programs said {said}"
