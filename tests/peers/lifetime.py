"""Ties a peer's life to the test that started it."""
import os
import threading


def exit_with_parent():
    """Ends the process once standard input closes, which happens when the test process exits or crashes.

    Without this a test that aborts (a sanitizer report, a crash) leaves its peer running, and the peer keeps the
    test runner's output pipe open until the test's time-out.
    """
    def watch():
        # The raw descriptor, not sys.stdin: a daemon thread blocked in a buffered read makes the interpreter abort
        # when the main thread exits first.
        try:
            while os.read(0, 4096):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
