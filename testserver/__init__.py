"""A TDS 7.0-7.4 test server over SQLite (standard library only).

See README.md for the command line, the log format, the type fixture, the
fault hooks and the blast query.
"""
