#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and types a passphrase at each of its prompts.

    age_tty.py PASSPHRASE COMMAND [ARG ...]

The age tool reads passphrases from the terminal only.
A prompt is a "passphrase" in the output while the terminal's echo is off (the command waits for
a secret); each is answered once. Exits with the command's status; what it printed goes to
standard error."""
import os
import pty
import select
import sys
import termios


def main():
    passphrase = sys.argv[1].encode()
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[2], sys.argv[2:])
    typed = 0
    output = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            output += data
        try:
            echo = termios.tcgetattr(fd)[3] & termios.ECHO
        except termios.error:
            break
        if not echo and typed < output.lower().count(b"passphrase"):
            os.write(fd, passphrase + b"\n")
            typed += 1
    _, status = os.waitpid(pid, 0)
    sys.stderr.write(output.decode(errors="replace"))
    sys.exit(os.waitstatus_to_exitcode(status))


main()
