// The production image has no test suites; the section stays empty.
