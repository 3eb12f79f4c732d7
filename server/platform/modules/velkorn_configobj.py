"""The INI reader and writer of job files, templates and other files the
system shares with its Windows programs: Debian's configobj, set up the way
these files need it.

- Windows-1252 for reading and writing; lines end in CR LF when written.
- No list values: a value is one text, never split at commas and never put
  in quotes (a value with a line break is the one exception: configobj's
  triple quotes keep it from turning into further keys or sections).
- Empty values are written as nothing after the equals sign.
- A file is written whole or not at all: the text goes into a hidden
  temporary file in the same folder, which gets the file's name only when
  complete (the Windows programs may pick a job file up at once).
"""
import io
import os
import secrets

import configobj
from configobj import ConfigObjError, ParseError, DuplicateError, Section  # noqa: F401

NEWLINE = "\r\n"


class ConfigObj(configobj.ConfigObj):
    def __init__(self, infile=None, options=None, configspec=None, encoding="cp1252", list_values=False,
                 write_empty_values=True, **kwargs):
        super().__init__(infile, options, configspec=configspec, encoding=encoding, list_values=list_values,
                         write_empty_values=write_empty_values, **kwargs)
        self.newlines = NEWLINE

    def write(self, outfile=None, section=None):
        if outfile is not None or section is not None or self.filename is None:
            return super().write(outfile, section)
        buf = io.BytesIO()
        super().write(buf)
        write_whole(self.filename, buf.getvalue())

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


def write_whole(path, data):
    """`data` into `path` by way of a temporary file beside it that is
    renamed over it when complete; a replaced file keeps its mode."""
    folder, base = os.path.split(os.fspath(path))
    tmp = os.path.join(folder, ".%s.%s.tmp" % (base, secrets.token_hex(6)))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        try:
            try:
                os.chmod(tmp, os.stat(path).st_mode & 0o7777)
            except FileNotFoundError:
                pass
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
