// Placeholder for a test or benchmark image without cases: its section stays empty.
