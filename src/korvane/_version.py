"""The package's version, in a module of its own so that any module can
read it without importing the whole package."""

__version__ = "0.3.0"
"""The version of the korvane package (the build reads it from this line)."""
