#!/usr/bin/env python3
"""Stand-in for a reader script, driven by "recipe.json" beside it.

The recipe is an object; a member named after the command word (the first
argument) overrides it for that command. Members, applied in this order:
  "log"         append "start <pid>" to this file now and "end <pid>" at exit
  "pidFile"     write this process's id to the file
  "grandchild"  start a child that sleeps this many seconds holding the
                pipes, its id written to "<pidFile>.grandchild"
  "echo"        true: print {"args": [...], "env": {...}, "limits": {...}}
                and exit 0 (limits: the hard address-space, CPU and open-file
                limits, -1 for none)
  "spin"        keep the processor busy this many seconds
  "stdoutFile"  print the bytes of this file
  "stdout"      print this text
  "flood"       print this many bytes of "x"
  "stderr"      write this text to standard error ("stderrRepeat" times)
  "sleep"       sleep this many seconds
  "killSelf"    true: end by SIGKILL, as a kill from elsewhere
  "exit"        exit with this code (default 0)
"""

import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "recipe.json")) as f:
    recipe = json.load(f)
command = sys.argv[1] if len(sys.argv) > 1 else ""
if isinstance(recipe.get(command), dict):
    recipe = recipe[command]

if "log" in recipe:
    import atexit

    def log(word):
        with open(recipe["log"], "a") as f:
            f.write("%s %d\n" % (word, os.getpid()))

    log("start")
    atexit.register(log, "end")
if "pidFile" in recipe:
    with open(recipe["pidFile"], "w") as f:
        f.write(str(os.getpid()))
if "grandchild" in recipe:
    child = subprocess.Popen(["sleep", str(recipe["grandchild"])])
    with open(recipe.get("pidFile", os.path.join(here, "pid")) + ".grandchild", "w") as f:
        f.write(str(child.pid))
if recipe.get("echo"):
    import resource

    limits = {name: resource.getrlimit(getattr(resource, "RLIMIT_" + name))[1]
              for name in ("AS", "CPU", "NOFILE")}
    sys.stdout.write(json.dumps({"args": sys.argv[1:], "env": dict(os.environ),
                                 "limits": limits}))
    sys.exit(0)
if "spin" in recipe:
    until = time.process_time() + float(recipe["spin"])
    while time.process_time() < until:
        pass
out = sys.stdout.buffer
if "stdoutFile" in recipe:
    with open(recipe["stdoutFile"], "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            out.write(chunk)
if "stdout" in recipe:
    out.write(recipe["stdout"].encode("utf-8"))
if "flood" in recipe:
    left = int(recipe["flood"])
    block = b"x" * (1 << 20)
    try:
        while left > 0:
            out.write(block[:min(left, len(block))])
            left -= len(block)
    except BrokenPipeError:
        sys.exit(1)
out.flush()
if "stderr" in recipe:
    sys.stderr.write(recipe["stderr"] * int(recipe.get("stderrRepeat", 1)))
    sys.stderr.flush()
if "sleep" in recipe:
    time.sleep(float(recipe["sleep"]))
if recipe.get("killSelf"):
    import signal

    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(int(recipe.get("exit", 0)))
