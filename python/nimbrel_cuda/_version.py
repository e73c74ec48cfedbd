# The package version, read by the build as well (pyproject.toml,
# [[tool.dynamic-metadata]]): change it here only.
__version__ = "0.1.0"
