#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal (its controlling terminal, standard input and output),
answering prompts in order: tool_pty.py [PROMPT=ANSWER ...] -- COMMAND [ARG ...]. Prints what
the terminal showed and exits with the command's exit code; 124 after 60 s."""
import os
import pty
import select
import sys
import time

split = sys.argv.index("--")
answers = [a.split("=", 1) for a in sys.argv[1:split]]
command = sys.argv[split + 1:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
seen, pending = b"", b""
deadline = time.monotonic() + 60
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.stdout.write(seen.decode(errors="replace"))
        sys.exit(124)
    ready, _, _ = select.select([fd], [], [], left)
    if not ready:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    pending += chunk
    while answers and answers[0][0].encode() in pending:
        pending = pending.split(answers[0][0].encode(), 1)[1]
        os.write(fd, answers.pop(0)[1].encode() + b"\n")
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
