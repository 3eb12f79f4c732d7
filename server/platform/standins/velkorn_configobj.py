"""The INI reader and writer of job files, templates and other files the
system shares with its Windows programs: Debian's configobj, set up the way
these files need it.

- Windows-1252 for reading and writing; lines end in CR LF when written.
- No list values: a value is one text, never split at commas and never put
  in quotes (a value with a line break is the one exception: configobj's
  triple quotes keep it from turning into further keys or sections).
- Empty values are written as nothing after the equals sign.
"""
import configobj
from configobj import ConfigObjError, ParseError, DuplicateError, Section  # noqa: F401

NEWLINE = "\r\n"


class ConfigObj(configobj.ConfigObj):
    def __init__(self, infile=None, options=None, configspec=None, encoding="cp1252", list_values=False,
                 write_empty_values=True, **kwargs):
        super().__init__(infile, options, configspec=configspec, encoding=encoding, list_values=list_values,
                         write_empty_values=write_empty_values, **kwargs)
        self.newlines = NEWLINE

    def _quote(self, value, multiline=True):
        if not self.list_values and not isinstance(value, (list, tuple)):
            text = value if isinstance(value, str) else str(value)
            if "\n" not in text and "\r" not in text:
                return text
            value = text.replace("\r\n", "\n").replace("\r", "\n")
        return super()._quote(value, multiline)

    def _handle_value(self, value):
        # Without list values the whole rest of the line is the value: "#"
        # and ";" in a title are text, not the start of a comment.
        if not self.list_values and not self._inspec:
            return (value, "")
        return super()._handle_value(value)
