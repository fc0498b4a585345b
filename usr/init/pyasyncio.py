# Runs the named tests of the distribution's suite like "python -m unittest
# -v", with each test's time in guest seconds after its verdict. A test
# that outlives its own longest time-out (300 s) by far has hung: every
# thread's stack is printed and the interpreter ends.
import faulthandler
import sys
import time
import unittest

HUNG_AFTER = 420


class TimedResult(unittest.TextTestResult):
    def startTest(self, test):
        self._started = time.monotonic()
        faulthandler.dump_traceback_later(HUNG_AFTER, exit=True)
        super().startTest(test)

    def stopTest(self, test):
        faulthandler.cancel_dump_traceback_later()
        super().stopTest(test)
        self.stream.writeln("  (%.1f s)" % (time.monotonic() - self._started))
        self.stream.flush()


suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:])
result = unittest.TextTestRunner(verbosity=2, resultclass=TimedResult).run(suite)
sys.exit(0 if result.wasSuccessful() else 1)
